#pragma once
// The frame rate of a video track from its sample durations, tolerant of an irregular first or last
// sample and of durations rounded to a coarse timescale.

#include <cstdint>
#include <optional>

namespace zu::core {

using u128 = unsigned __int128;

// The sample durations of one track, in media-timescale units; every counter saturates.
struct SampleDurations {
  u128 total_duration = 0;
  u128 counted = 0;
  std::uint64_t first_duration = 0;
  std::uint64_t second_duration = 0;
  u128 run_count = 0;
  std::uint64_t run_duration = 0;
  u128 ended_count = 0;
  u128 ended_duration = 0;
  std::uint64_t min_duration = 0;
  std::uint64_t gcd_duration = 0;
};

void add_sample_run(SampleDurations& durations, std::uint64_t count, std::uint64_t duration);
// Frames per second rounded to six decimals, or none when it cannot be told.
std::optional<double> estimate_frame_rate(const SampleDurations& durations, std::uint32_t timescale);

}  // namespace zu::core
