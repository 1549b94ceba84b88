#pragma once
// Facts of a Matroska or WebM file's first video track: pixel size, frame rate, the Segment's duration,
// the frames stored for the track and, where the codec or a probe of the first frame tells, alpha.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/facts/facts.hpp"
#include "core/facts/source.hpp"

namespace zu::core {

// None when the Segment has no video track.
FactsResult<std::optional<VideoFacts>> matroska_facts(FactsSource& source);

std::expected<std::optional<VideoFacts>, std::string> matroska_bytes_facts(
    std::span<const std::uint8_t> bytes);
std::expected<std::optional<VideoFacts>, std::string> mp4_bytes_facts(std::span<const std::uint8_t> bytes);

// 1e9 / nanoseconds as the nearest fraction with a denominator of at most 1001 (not rounded).
std::optional<double> frame_rate_of_frame_duration(std::uint64_t nanoseconds);
// Seconds of a Segment Duration at a TimestampScale, in whole microseconds.
std::optional<double> segment_duration_seconds(std::uint64_t scale, double duration);

}  // namespace zu::core
