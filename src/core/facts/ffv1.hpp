#pragma once
// Whether an FFV1 stream carries a transparency plane, from the header parameters of its configuration
// record or of its first keyframe, range-decoded up to the transparency flag.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "core/facts/source.hpp"

namespace zu::core {

struct FrameRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// FFV1's range decoder over bytes held in memory; bytes from `buffered` up to `end` exist in the stream
// but were not read.
struct RangeDecoder {
  const std::uint8_t* data = nullptr;
  std::uint64_t buffered = 0;
  std::uint64_t pos = 0;
  std::uint64_t end = 0;
  std::array<std::uint8_t, 256> one_state{};
  std::array<std::uint8_t, 256> zero_state{};
  std::uint32_t low = 0;
  std::uint32_t range = 0;
  std::uint32_t overread = 0;
  bool past_buffer = false;
};

// The default state transition tables (after a 1, after a 0).
const std::array<std::uint8_t, 256>& ffv1_one_state();
const std::array<std::uint8_t, 256>& ffv1_zero_state();

// CRC-32 of FFV1: polynomial 0x04C11DB7, most significant bit first, no reflection or final inversion.
std::uint32_t ffv1_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes);

struct Ffv1Frame {
  std::span<const std::uint8_t> bytes;  // at most the frame's first 64 KiB
  std::uint64_t size = 0;               // the frame's full size
};
std::optional<bool> ffv1_header_alpha(std::span<const std::uint8_t> extradata,
                                      std::optional<Ffv1Frame> frame);

// The probe as the Matroska reader asks it: the configuration record is the source's bytes
// [record.start, record.end) (empty when start == end), the first frame optional.
std::expected<std::optional<bool>, FactsIoError> ffv1_has_alpha(FactsSource& source, FrameRange record,
                                                                std::optional<FrameRange> first_frame);

}  // namespace zu::core
