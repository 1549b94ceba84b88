// The video check over real and built MP4 files.

#include <gtest/gtest.h>

#include "providers/checks/answer_checks.hpp"
#include "test_movie.hpp"
#include "test_png.hpp"

namespace zu::providers {
namespace {

using namespace core::test;
using test::movie;

// Passes whole files held in strings to check_video_output and compares the facts, printed as
// compact JSON so that key order and number form count too, or the refusal text. In a built movie
// the runs set the frame count and the timescale turns ticks into seconds: here 120 samples of
// 1000 ticks at 24000 a second give 5 seconds and 24 frames a second.
TEST(CheckVideoOutput, AClipAndItsFacts) {
  auto facts = check_video_output(movie("vide", 1280, 720, 24000, 120000, {{120, 1000}}));
  ASSERT_TRUE(facts.has_value()) << facts.error();
  EXPECT_EQ(core::compact_json(video_facts_object(*facts)),
            R"({"width":1280,"height":720,"duration_seconds":5,"fps":24})");
  Bytes real = read_fixture("h264.mp4");
  ASSERT_FALSE(real.empty());
  auto h264 = check_video_output(std::string(real.begin(), real.end()));
  ASSERT_TRUE(h264.has_value()) << h264.error();
  EXPECT_EQ(core::compact_json(video_facts_object(*h264)), R"({"width":16,"height":16,"duration_seconds":0.125,"fps":24})");
}

TEST(CheckVideoOutput, Refusals) {
  auto png = check_video_output(test::make_png(4, 4, false));
  ASSERT_FALSE(png.has_value());
  EXPECT_TRUE(png.error().starts_with("the clip cannot be read: ")) << png.error();
  // The prefix alone is not enough: some reason from the reader has to follow it.
  EXPECT_GT(png.error().size(), std::string("the clip cannot be read: ").size());
  EXPECT_EQ(check_video_output(movie("soun", 0, 0, 44100, 44100, {{43, 1024}})).error(),
            "the file carries no video stream");
  // No samples: no frame rate. A zero timescale: no duration.
  EXPECT_EQ(check_video_output(movie("vide", 16, 16, 1000, 0, {})).error(), "the file carries no video stream");
  EXPECT_EQ(check_video_output(movie("vide", 16, 16, 0, 100, {{3, 40}})).error(), "the file carries no video stream");
}

}  // namespace
}  // namespace zu::providers
