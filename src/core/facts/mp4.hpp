#pragma once
// Facts of an ISO base media (MP4) file's first video track, read from box headers and the few sample
// tables they need.

#include <array>
#include <cstdint>
#include <optional>

#include "core/facts/facts.hpp"
#include "core/facts/source.hpp"

namespace zu::core {

// One box found by a walk.
struct Mp4Box {
  std::uint64_t body_start = 0;
  std::uint64_t end = 0;
  std::array<std::uint8_t, 4> box_type{};
};

// A walk over the boxes of one range; it ends at the range's end or at its first error.
struct BoxWalk {
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  bool at_top = false;
  bool done = false;
};

// None when the file holds no video track.
FactsResult<std::optional<VideoFacts>> mp4_facts(FactsSource& source);

// The MPEG-4 objectTypeIndication values of visual streams whose pictures carry no alpha.
bool is_opaque_video_object_type(std::uint8_t object_type) noexcept;

}  // namespace zu::core
