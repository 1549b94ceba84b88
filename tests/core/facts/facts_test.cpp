/*
 * Checks how facts about a media file are gathered and turned into an ordered set of JSON members.
 * Size and kind come first, and a reader chosen by the kind adds the picture or video members
 * behind them. The tests separate three situations: a kind without a reader, content that does not
 * fit its kind, and a file that cannot be opened. The rest covers number handling, where rounding,
 * whole values and values without a JSON form each have their own rule.
 */
#include "core/facts/facts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_bytes.hpp"

namespace zu::core {
namespace {

using namespace test;

// Returns the keys in stored order, which the tests compare directly: the order of the members is
// part of the result and is not alphabetical.
std::vector<std::string> keys(const Facts& f) {
  std::vector<std::string> out;
  for (const auto& [k, v] : f) out.push_back(k);
  return out;
}

FactsResult<Facts> facts_of(const Bytes& bytes, std::string_view kind) {
  // Must stay alive until the facts are read, so it is a local here and not a temporary inside the
  // call.
  TempFile f(bytes);
  auto file = OpenFile::open_read(f.path());
  EXPECT_TRUE(file.has_value());
  return file_facts(std::move(*file), kind);
}

// A baseline JPEG header: SOI, an APP0 segment, then SOF0 of 640x480.
Bytes small_jpeg() {
  // Each segment length counts its own two bytes: 6 is 2 plus the four letters, and 11 is 2 + 1 +
  // 2 + 2 + 4. The frame header stores height before width, hence 480 first.
  return cat({Bytes{0xFF, 0xD8}, Bytes{0xFF, 0xE0}, u16(6), text("JFIF"), Bytes{0xFF, 0xC0}, u16(11),
              Bytes{8}, u16(480), u16(640), Bytes{1, 1, 0x11, 0}});
}

TEST(FileFacts, KindsWithoutAReaderGetSizeAndKindAlone) {
  Bytes jpeg = small_jpeg();
  // The kind is matched exactly. The bytes are a readable JPEG header, yet other capitals or an
  // added parameter already mean that no reader is used.
  for (std::string_view kind :
       {"text/plain", "image/JPEG", "image/jpeg; q=1", "audio/x-wav", "video/quicktime"}) {
    auto facts = facts_of(jpeg, kind);
    ASSERT_TRUE(facts.has_value()) << kind;
    EXPECT_EQ(keys(*facts), (std::vector<std::string>{"bytes", "kind"})) << kind;
    EXPECT_EQ(facts->at("bytes"), JsonValue(jpeg.size()));
    EXPECT_EQ(facts->at("kind"), JsonValue(kind));
  }
}

TEST(FileFacts, PictureMembersComeInTheirOrder) {
  auto facts = facts_of(small_jpeg(), "image/jpeg");
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  EXPECT_EQ(keys(*facts),
            (std::vector<std::string>{"bytes", "kind", "width", "height", "has_alpha", "opaque"}));
  EXPECT_EQ(facts->at("width"), JsonValue(640));
  EXPECT_EQ(facts->at("height"), JsonValue(480));
  EXPECT_EQ(facts->at("has_alpha"), JsonValue(false));
  EXPECT_EQ(facts->at("opaque"), JsonValue(true));
}

TEST(FileFacts, VideoMembersComeInTheirOrder) {
  auto facts = facts_of(read_fixture("vp9.webm"), "video/webm");
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  EXPECT_EQ(keys(*facts), (std::vector<std::string>{"bytes", "kind", "width", "height", "fps", "duration", "frames",
                                                    "has_alpha"}));
  EXPECT_EQ(facts->at("fps"), JsonValue(25));
  // Whole numbers such as the frame rate above are stored as integers; only a value with a
  // fraction is compared as a float.
  EXPECT_EQ(facts->at("duration"), JsonValue::float_unchecked(0.08));
  // A Matroska file that does not parse is a format failure of its kind.
  auto bad = facts_of(text("not matroska"), "video/x-matroska");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "not a Matroska or WebM file (it does not start with an EBML header)");
}

TEST(FileFacts, AnEmptyJpegIsAFormatFailure) {
  auto facts = facts_of({}, "image/jpeg");
  ASSERT_FALSE(facts.has_value());
  EXPECT_EQ(facts.error().kind, FactsError::Kind::Format);
  EXPECT_EQ(facts.error().message, "not a JPEG picture (no start-of-image marker)");

  TempFile f({});
  // The same empty file that is an error for file_facts succeeds here: size and kind are kept, and
  // the format failure becomes a message beside them.
  auto out = output_facts(f.path(), "image/jpeg");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(keys(out->facts), (std::vector<std::string>{"bytes", "kind"}));
  EXPECT_EQ(out->facts.at("bytes"), JsonValue(0));
  EXPECT_EQ(out->message, "not a JPEG picture (no start-of-image marker)");
}

TEST(OutputFacts, ReadsAFileAndReportsAMissingOne) {
  TempFile f(small_jpeg());
  auto out = output_facts(f.path(), "image/jpeg");
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->message.has_value());
  EXPECT_EQ(out->facts.at("width"), JsonValue(640));

  auto missing = output_facts("/nonexistent/zu-facts-missing.png", "image/png");
  // Unlike a format failure, a file that cannot be opened leaves no facts at all and gives an
  // error with text and code.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "no such file");
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST(BytesFacts, OtherKindsAreNotRead) {
  Bytes junk = text("not a picture");
  auto image = image_bytes_facts(std::span<const std::uint8_t>(junk), "image/bmp");
  ASSERT_TRUE(image.has_value());
  // The outer result tells whether reading went wrong, the inner optional whether the kind has a
  // reader. An unsupported kind is therefore a success with nothing inside.
  EXPECT_FALSE(image->has_value());
  auto video = video_bytes_facts(std::span<const std::uint8_t>(junk), "video/quicktime");
  ASSERT_TRUE(video.has_value());
  EXPECT_FALSE(video->has_value());
  auto jpeg = image_bytes_facts(std::span<const std::uint8_t>(junk), "image/jpeg");
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_EQ(jpeg.error(), "not a JPEG picture (no start-of-image marker)");
  auto mp4 = video_bytes_facts(std::span<const std::uint8_t>(junk), "video/mp4");
  ASSERT_FALSE(mp4.has_value());
  // An MP4 box starts with a four-byte length. The letters "not " read as a number come to well
  // over a billion, while the input has 13 bytes.
  EXPECT_EQ(mp4.error(), "not an MP4 file (a box at byte 0 runs past the end of the file)");
}

TEST(RoundSixDecimals, RoundsThroughTheFixedText) {
  struct Case {
    double in, out;
  } cases[] = {
      {2.0000004, 2.0},        {1.0 / 24.0, 0.041667}, {1e-7, 0.0},           {24000.0 / 1001.0, 23.976024},
      {-1.2345675, -1.234568}, {1e300, 1e300},         {0.0000015, 0.000002}, {0.0000005, 0.0}};
  // Exact equality is intended: the result must be the double nearest to the six-decimal text.
  // 0.0000015 and 0.0000005 look like ties, but neither has an exact binary form, so the stored
  // value decides and one goes up while the other drops to 0.
  for (const Case& c : cases) EXPECT_EQ(round_six_decimals(c.in), c.out) << c.in;
  // NaN never equals itself, so the table's comparison could not check it.
  EXPECT_TRUE(std::isnan(round_six_decimals(std::nan(""))));
  EXPECT_EQ(round_six_decimals(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
}

TEST(InsertVideoFacts, AddsWhatIsKnownInOrder) {
  Facts facts;
  facts.insert_or_assign("bytes", JsonValue(1));
  facts.insert_or_assign("kind", JsonValue("video/mp4"));
  VideoFacts v;
  v.width = 16;
  v.height = 9;
  v.fps = 23.976024;
  v.duration = 2.0;
  v.frames = 48;
  v.has_alpha = false;
  insert_video_facts(v, facts);
  EXPECT_EQ(keys(facts), (std::vector<std::string>{"bytes", "kind", "width", "height", "fps", "duration",
                                                   "frames", "has_alpha"}));
  // 23.976024 stays a float, whereas the duration 2.0 has no fraction and becomes an unsigned
  // integer.
  EXPECT_TRUE(facts.at("fps").is_f64());
  EXPECT_TRUE(facts.at("duration").is_u64());
  EXPECT_EQ(facts.at("duration"), JsonValue(2));
  EXPECT_EQ(facts.at("frames"), JsonValue(48));
}

TEST(InsertVideoFacts, LeavesOutWhatHasNoJsonForm) {
  const std::uint64_t two53 = std::uint64_t{1} << 53;
  struct Case {
    std::uint64_t frames;
    JsonValue expected;
  } cases[] = {{two53 + 1, JsonValue(two53)},
               {two53 + 2, JsonValue::float_unchecked(static_cast<double>(two53 + 2))}};
  // 2^53 + 1 has no exact double and comes out as 2^53, still written as an integer. 2^53 + 2 is
  // exact as a double but lies above the integer range, so it is written as a float.
  for (const Case& c : cases) {
    Facts facts;
    VideoFacts v;
    v.fps = std::numeric_limits<double>::quiet_NaN();
    v.duration = std::numeric_limits<double>::infinity();
    v.frames = c.frames;
    insert_video_facts(v, facts);
    // NaN and infinity cannot be written in JSON and are left out, as is the alpha flag, which was
    // not set. Width and height appear even though this test never assigns them.
    EXPECT_EQ(keys(facts), (std::vector<std::string>{"width", "height", "frames"}));
    EXPECT_EQ(facts.at("frames"), c.expected) << c.frames;
  }
}

TEST(PutDurationFact, KeepsTheMemberInPlace) {
  Facts facts;
  facts.insert_or_assign("duration", JsonValue(1));
  facts.insert_or_assign("bytes", JsonValue(2));
  // Replacing the value must not move the member to the end, so duration stays ahead of bytes.
  put_duration_fact(0.125, facts);
  EXPECT_EQ(keys(facts), (std::vector<std::string>{"duration", "bytes"}));
  EXPECT_EQ(facts.at("duration"), JsonValue::float_unchecked(0.125));
  // Negative zero loses its sign and is stored as the unsigned integer 0.
  put_duration_fact(-0.0, facts);
  EXPECT_TRUE(facts.at("duration").is_u64());
  put_duration_fact(-3.0, facts);
  EXPECT_EQ(facts.at("duration"), JsonValue(-3));
  // A value without a JSON form changes nothing: the earlier -3 stays instead of being removed.
  put_duration_fact(std::numeric_limits<double>::infinity(), facts);
  EXPECT_EQ(facts.at("duration"), JsonValue(-3));
}

}  // namespace
}  // namespace zu::core
