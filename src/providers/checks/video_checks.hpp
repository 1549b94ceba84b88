#pragma once
// The check of a generated clip: an MP4 file with a real video stream, and its facts as JSON.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::providers {

struct VideoFacts {
  double duration_seconds = 0;  // finite
  double fps = 0;               // finite, above zero
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// "the clip cannot be read: <reason>" when the MP4 reader fails; "the file carries no video stream"
// without a video track, or with a duration or frame rate missing, not finite, or a rate not above 0.
std::expected<VideoFacts, std::string> check_video_output(std::string_view bytes);

// {"width", "height", "duration_seconds", "fps"} in that order.
core::JsonValue video_facts_object(const VideoFacts& facts);

}  // namespace zu::providers
