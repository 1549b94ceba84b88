// The video check over real and built MP4 files.

#include <gtest/gtest.h>

#include "../../core/facts/test_bytes.hpp"
#include "providers/checks/video_checks.hpp"
#include "test_png.hpp"

namespace zu::providers {
namespace {

using namespace core::test;

// A one-track movie: the handler, the pixel size, the media timescale and duration, and the sample
// table's runs of (count, duration).
std::string movie(std::string_view handler, std::uint16_t width, std::uint16_t height, std::uint32_t timescale,
                  std::uint32_t duration, std::vector<std::pair<std::uint32_t, std::uint32_t>> runs) {
  Bytes entry = box(handler == "vide" ? "avc1" : "mp4a", [&] {
    Bytes body = cat({zeros(24), u16(width), u16(height)});
    body.resize(78, 0);
    return body;
  }());
  Bytes stts_body = u32(runs.size());
  std::uint32_t samples = 0;
  for (auto [n, d] : runs) {
    stts_body = cat({stts_body, u32(n), u32(d)});
    samples += n;
  }
  Bytes stbl = box("stbl", cat({full_box("stsd", 0, 0, cat({u32(1), entry})), full_box("stts", 0, 0, stts_body),
                                full_box("stsz", 0, 0, cat({u32(0), u32(samples)}))}));
  Bytes mdia = box("mdia", cat({full_box("mdhd", 0, 0, cat({u32(0), u32(0), u32(timescale), u32(duration), u32(0)})),
                                full_box("hdlr", 0, 0, cat({u32(0), text(handler), zeros(12), Bytes{0}})),
                                box("minf", stbl)}));
  Bytes trak = box("trak", cat({full_box("tkhd", 0, 3, cat({u32(0), u32(0), u32(1), zeros(68)})), mdia}));
  Bytes moov = box("moov", cat({full_box("mvhd", 0, 0, cat({u32(0), u32(0), u32(600), u32(0), zeros(80)})), trak}));
  Bytes file = cat({box("ftyp", text(std::string_view("isom\0\0\0\0isom", 12))), moov});
  return std::string(file.begin(), file.end());
}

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
  EXPECT_GT(png.error().size(), std::string("the clip cannot be read: ").size());
  EXPECT_EQ(check_video_output(movie("soun", 0, 0, 44100, 44100, {{43, 1024}})).error(),
            "the file carries no video stream");
  // No samples: no frame rate. A zero timescale: no duration.
  EXPECT_EQ(check_video_output(movie("vide", 16, 16, 1000, 0, {})).error(), "the file carries no video stream");
  EXPECT_EQ(check_video_output(movie("vide", 16, 16, 0, 100, {{3, 40}})).error(), "the file carries no video stream");
}

}  // namespace
}  // namespace zu::providers
