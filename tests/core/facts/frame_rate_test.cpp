/*
 * Checks a frame rate estimate made from runs of equal sample durations. Each run is added in
 * order to a SampleDurations accumulator, and the estimator turns that summary and a timescale
 * into a rate, or nullopt when there is nothing usable. One test compares worked rates, the other
 * the accumulator's fields and its behaviour at the integer limits.
 */
#include "core/facts/frame_rate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zu::core {
namespace {

struct Samples {
  std::uint64_t count, duration;
};

std::optional<double> rate_of(const std::vector<Samples>& runs, std::uint32_t timescale) {
  SampleDurations d;
  for (Samples r : runs) add_sample_run(d, r.count, r.duration);
  return estimate_frame_rate(d, timescale);
}

TEST(FrameRate, WorkedValues) {
  // Whole-millisecond steps between the instants i * 1001 / 30.
  std::vector<Samples> ntsc_ms;
  for (int i = 0; i < 1000; ++i) {
    // Rounding the instants rather than the steps keeps errors from adding up: the instants 0, 33,
    // 67, 100 give steps of 33, 34, 33.
    auto at = [](int k) { return static_cast<std::uint64_t>(std::llround(k * 1001.0 / 30.0)); };
    ntsc_ms.push_back({1, at(i + 1) - at(i)});
  }
  std::vector<Samples> alternating;
  for (int i = 0; i < 200; ++i) alternating.push_back({1, i % 2 ? 1001u : 1000u});
  std::vector<Samples> thirds;
  for (int i = 0; i < 100; ++i) thirds.insert(thirds.end(), {{1, 33}, {1, 33}, {1, 34}});

  struct Case {
    const char* name;
    std::vector<Samples> runs;
    std::uint32_t timescale;
    std::optional<double> expected;
  } cases[] = {
      {"common step", {{100, 1001}}, 30000, 29.97003},
      {"integer rate", thirds, 1000, 30.0},
      {"irregular first sample", {{1, 10}, {50, 40}}, 1000, 25.0},
      {"n * 1000 / 1001", ntsc_ms, 1000, 29.97003},
      {"simplest fraction", alternating, 30000, 29.985075},
      {"one sample", {{1, 40}}, 1000, 25.0},
      {"one counted among zero durations", {{5, 0}, {1, 40}, {3, 0}}, 1000, 25.0},
      {"two samples use the first", {{1, 40}, {1, 100}}, 1000, 25.0},
      {"multiples of the shortest", {{1, 1000}, {1, 2000}, {1, 1000}, {1, 2000}, {1, 1000}}, 24000, 24.0},
      {"short last sample", {{10, 40}, {1, 3}}, 1000, 25.0},
      {"zero counts change nothing", {{10, 40}, {0, 7}, {10, 40}}, 1000, 25.0},
      {"no samples", {}, 1000, std::nullopt},
      {"only zero durations", {{10, 0}}, 1000, std::nullopt},
      {"timescale 0", {{10, 40}}, 0, std::nullopt},
  };
  // The doubles are compared exactly, so 30000 / 1001 = 29.9700299... has to come back rounded as
  // 29.97003. The alternating case isn't the plain mean either: 30000 / 1000.5 is 29.985007, while
  // 2009 / 67 rounds to the expected 29.985075.
  for (const Case& c : cases) EXPECT_EQ(rate_of(c.runs, c.timescale), c.expected) << c.name;
}

TEST(FrameRate, TotalsSaturate) {
  SampleDurations d;
  // One such product still fits in 128 bits; the second makes the sum overflow, and it must stay
  // at the maximum instead of wrapping.
  add_sample_run(d, ~std::uint64_t{0}, ~std::uint64_t{0});
  add_sample_run(d, ~std::uint64_t{0}, ~std::uint64_t{0});
  add_sample_run(d, ~std::uint64_t{0}, 5);
  add_sample_run(d, ~std::uint64_t{0}, ~std::uint64_t{0});
  EXPECT_EQ(d.total_duration, ~u128{0});
  EXPECT_EQ(estimate_frame_rate(d, 1000), std::nullopt);  // more than 2^64 samples used
  SampleDurations e;
  add_sample_run(e, 3, 7);
  add_sample_run(e, 2, 9);
  // 3 * 7 + 2 * 9 = 39. The first run has three samples, so it supplies both the first and the
  // second duration.
  EXPECT_EQ(e.total_duration, 39u);
  EXPECT_EQ(e.counted, 5u);
  EXPECT_EQ(e.first_duration, 7u);
  EXPECT_EQ(e.second_duration, 7u);
  EXPECT_EQ(e.ended_count, 2u);
  EXPECT_EQ(e.run_count, 2u);
  EXPECT_EQ(e.run_duration, 9u);
}

}  // namespace
}  // namespace zu::core
