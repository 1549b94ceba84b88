/*
 * Builds small Matroska and WebM files in memory and checks the facts read from them: pixel size,
 * frame rate, duration, frame count and alpha. The helpers nest: track_entry, info and cluster
 * make children of a Segment, mkv puts them behind an EBML header, and mkv_of runs matroska_facts
 * on the result. Tests go through expect_matroska_video when a file must parse and
 * expect_matroska_error when it must be refused. Error texts carry byte positions, so many
 * expectations add up header lengths by hand. Later tests read encoder fixtures, drive the EBML
 * reader directly and limit the bytes fetched from a large file.
 */
#include "core/facts/matroska.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/facts/ebml.hpp"
#include "test_bytes.hpp"

namespace zu::core {
namespace {

using namespace test;
using namespace std::literals;

// Element IDs keep their length marker bits, so 0x4282 takes two bytes in a file and 0x2AD7B1
// three. The position sums in the tests rely on these lengths.
constexpr std::uint32_t kDocType = 0x4282, kScale = 0x2AD7B1, kDuration = 0x4489, kEntry = 0xAE,
                        kNumber = 0xD7, kType = 0x83, kCodec = 0x86, kPrivate = 0x63A2, kDefault = 0x23E383,
                        kVideo = 0xE0, kWidth = 0xB0, kHeight = 0xBA, kGroup = 0xA0, kBlock = 0xA1,
                        kSimple = 0xA3, kTimestamp = 0xE7;

Bytes header(std::string_view doc = "webm") {
  return el(kEbmlId, cat({el_uint(0x4286, 1), el_str(kDocType, doc)}));
}

// An empty optional leaves its element out, which is a different case from writing a zero. The
// defaults give a VP9 track numbered 1, 16 by 9 pixels, at 40,000,000 ns a frame, so a test names
// only the field it changes.
struct Entry {
  std::optional<std::uint64_t> number = 1;
  std::uint64_t type = 1;
  std::optional<std::string> codec = "V_VP9";
  std::optional<Bytes> codec_private;
  std::optional<std::uint64_t> default_duration = 40'000'000;
  std::optional<std::uint64_t> width = 16, height = 9;
};

// The Video element is written whatever the track type and even if both sizes are absent. An entry
// with type 2 therefore still carries pixel sizes, and a reader has to go by the type to pass over
// it.
Bytes track_entry(const Entry& e) {
  Bytes body;
  if (e.number) body = cat({body, el_uint(kNumber, *e.number)});
  body = cat({body, el_uint(kType, e.type)});
  if (e.codec) body = cat({body, el_str(kCodec, *e.codec)});
  if (e.codec_private) body = cat({body, el(kPrivate, *e.codec_private)});
  if (e.default_duration) body = cat({body, el_uint(kDefault, *e.default_duration)});
  Bytes video;
  if (e.width) video = cat({video, el_uint(kWidth, *e.width)});
  if (e.height) video = cat({video, el_uint(kHeight, *e.height)});
  return el(kEntry, cat({body, el(kVideo, video)}));
}

// A block opens with its track number as a variable-length integer, then a 16-bit timestamp and a
// flags byte. Setting the marker bit 0x80 gives the one-byte form, so track 1 becomes 0x81; this
// works for numbers up to 126, since 0xFF is reserved. The default flags mark a keyframe without
// lacing.
Bytes simple_block(std::uint8_t track, Bytes lacing_and_data = {0xAB}, std::uint8_t flags = 0x80) {
  return el(kSimple,
            cat({Bytes{static_cast<std::uint8_t>(0x80 | track)}, u16(0), Bytes{flags}, lacing_and_data}));
}

// The Timestamp element comes before the blocks and takes 3 bytes: ID, size and value. The block
// positions expected in BlocksAndLacing include that 3.
Bytes cluster(const Bytes& blocks) { return el(kClusterId, cat({el_uint(kTimestamp, 0), blocks})); }

// With a scale of 1,000,000 ns one tick is a millisecond, so the default 120 ticks make 0.12 s.
Bytes info(double duration = 120.0) {
  return el(kInfoId, cat({el_uint(kScale, 1'000'000), el_float(kDuration, duration)}));
}

Bytes mkv(const Bytes& segment_body, std::string_view doc = "webm") {
  return cat({header(doc), el(kSegmentId, segment_body)});
}

Bytes basic(const Entry& e = {}) {
  return mkv(cat({info(), el(kTracksId, track_entry(e)),
                  cluster(cat({simple_block(1), simple_block(1), simple_block(1)}))}));
}

FactsResult<std::optional<VideoFacts>> mkv_of(const Bytes& b) {
  FactsSource s = FactsSource::over_bytes(b);
  return matroska_facts(s);
}

// After a failed check it returns default facts instead of stopping, so a table-driven test goes
// on to its next case. The name goes into the message to tell the cases apart.
VideoFacts expect_matroska_video(const Bytes& b, const std::string& name) {
  auto r = mkv_of(b);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().message);
  if (!r) return {};
  EXPECT_TRUE(r->has_value()) << name << ": no video track";
  return r->value_or(VideoFacts{});
}

// Returns only the reason: the common prefix and the closing parenthesis are cut off. A file that
// parses when it should not gives an empty string, so the caller's comparison fails as well as the
// check here.
std::string expect_matroska_error(const Bytes& b) {
  auto r = mkv_of(b);
  EXPECT_FALSE(r.has_value());
  if (r) return "";
  const std::string prefix = "not a Matroska or WebM file (";
  EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  return r.error().message.substr(prefix.size(), r.error().message.size() - prefix.size() - 1);
}

TEST(MatroskaFacts, ABasicTrack) {
  // The rate is 1,000,000,000 / 40,000,000 = 25 and the duration 120 ms. The 3 frames are the
  // three blocks in the cluster, not rate times duration.
  EXPECT_EQ(expect_matroska_video(basic(), "basic"), (VideoFacts{16, 9, 25.0, 0.12, 3, false}));
}

TEST(MatroskaFacts, HeaderAndSegmentRefusals) {
  Bytes tracks = el(kTracksId, track_entry({}));
  Bytes h = header();
  // Positions are absolute in the file. A Segment, Tracks or Info header takes 5 bytes here, a
  // four-byte ID and one size byte. The nine-byte integer thus lies at header + 5 (Segment) + 5
  // (Tracks) + 2 (entry) + 2 (type). Messages about integers and floats give the position of the
  // data, while those about elements give the start of the element header.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string reason;
  } cases[] = {
      {"three bytes", {0x1A, 0x45, 0xDF}, "it does not start with an EBML header"},
      {"other magic", text("RIFF....WEBP"), "it does not start with an EBML header"},
      {"ebml header of unknown size", el_unknown(kEbmlId, el_str(kDocType, "webm")),
       "an element at byte 0 has an unknown size"},
      {"capital WEBM", mkv(tracks, "WEBM"), "its DocType is not matroska or webm"},
      {"no segment", header(), "it has no Segment"},
      {"unknown size before the segment", cat({h, el_unknown(0xEC, {}), el(kSegmentId, tracks)}),
       "an element at byte " + std::to_string(h.size()) + " has an unknown size"},
      {"segment past the file", cat({h, ebml_id(kSegmentId), ebml_size(1000), tracks}),
       "an element at byte " + std::to_string(h.size()) + " runs past the end of the file"},
      {"child past its parent", mkv(cat({ebml_id(kTracksId), ebml_size(100), Bytes{1}})),
       "an element at byte " + std::to_string(h.size() + 5) + " runs past the end of its parent"},
      {"no pixel height", mkv(el(kTracksId, track_entry({.height = std::nullopt}))),
       "its video track has no pixel size"},
      {"pixel width too large", mkv(el(kTracksId, track_entry({.width = std::uint64_t{1} << 32}))),
       "its video track's pixel size is too large"},
      {"integer of 9 bytes", mkv(el(kTracksId, el(kEntry, el(kType, Bytes(9, 0))))),
       "an integer at byte " + std::to_string(h.size() + 5 + 5 + 2 + 2) + " is longer than 8 bytes"},
      {"float of 2 bytes", mkv(el(kInfoId, el(kDuration, Bytes{1, 2}))),
       "a float at byte " + std::to_string(h.size() + 5 + 5 + 3) + " is 2 bytes long"},
  };
  for (const Case& c : cases) EXPECT_EQ(expect_matroska_error(c.bytes), c.reason) << c.name;
}

TEST(MatroskaFacts, DocTypes) {
  // The DocType check tolerates padding and absence: trailing NUL bytes are dropped, a header
  // without a DocType is accepted, and of two DocTypes the first decides, so the later "other"
  // does no harm.
  Bytes segment = el(kSegmentId, cat({el(kTracksId, track_entry({}))}));
  Bytes padded = cat({el(kEbmlId, el(kDocType, text("webm\0\0"sv))), segment});
  EXPECT_EQ(expect_matroska_video(padded, "padded").width, 16u);
  Bytes none = cat({el(kEbmlId, el_uint(0x4286, 1)), segment});
  EXPECT_EQ(expect_matroska_video(none, "no doctype").width, 16u);
  Bytes second = cat({el(kEbmlId, cat({el_str(kDocType, "matroska"), el_str(kDocType, "other")})), segment});
  EXPECT_EQ(expect_matroska_video(second, "second doctype").width, 16u);
}

TEST(MatroskaFacts, UnknownSizes) {
  Bytes tracks = el(kTracksId, track_entry({}));
  // An unknown-size Segment runs to the end of the file.
  VideoFacts open = expect_matroska_video(
      cat({header(), el_unknown(kSegmentId, cat({tracks, cluster(simple_block(1))}))}), "open");
  // The Segment has no declared end, so this also shows that the Cluster after Tracks is still
  // reached.
  EXPECT_EQ(open.frames, 1u);
  // An unknown-size Cluster ends at the next top-level element, whatever its size.
  Bytes open_clusters =
      mkv(cat({tracks, el_unknown(kClusterId, cat({simple_block(1), simple_block(1)})),
               el_unknown(kClusterId, simple_block(1)), el(kCuesId, {}), cluster(simple_block(1))}));
  // The count is 2 + 1 + 1. The first open Cluster ends at the next Cluster, the second at Cues,
  // and the last has a known size. If an open Cluster swallowed its successor, the total would
  // change.
  EXPECT_EQ(expect_matroska_video(open_clusters, "open clusters").frames, 4u);
  // Inside it, a child of unknown size that is not a top-level element fails.
  Bytes h = header();
  Bytes bad = mkv(cat({tracks, el_unknown(kClusterId, el_unknown(kGroup, {}))}));
  // The sum is the EBML header, 5 bytes of Segment header, the whole Tracks element, then 5 bytes
  // of Cluster header, because the unknown size is written in one byte. That is where the group
  // starts.
  std::uint64_t at = h.size() + 5 + tracks.size() + 5;
  EXPECT_EQ(expect_matroska_error(bad), "an element at byte " + std::to_string(at) + " has an unknown size");
  // Unknown sizes anywhere else fail.
  Bytes inner = mkv(el_unknown(kTracksId, track_entry({})));
  EXPECT_EQ(expect_matroska_error(inner),
            "an element at byte " + std::to_string(h.size() + 5) + " has an unknown size");
}

TEST(MatroskaFacts, WhichTrack) {
  // Only type is changed, so this entry keeps track number 1, and blocks of track 1 belong to it
  // in the last case below.
  Bytes audio = track_entry({.type = 2});
  auto r = mkv_of(mkv(el(kTracksId, audio)));
  ASSERT_TRUE(r.has_value());
  // A file without a video track is a success holding an empty optional, not an error. The two
  // levels of has_value keep "not Matroska" and "no video" apart.
  EXPECT_FALSE(r->has_value());
  auto second = mkv_of(mkv(cat({el(kTracksId, audio), el(kTracksId, track_entry({}))})));
  ASSERT_TRUE(second.has_value());
  // The video entry sits in a second Tracks element and is not found, so only the first Tracks
  // counts.
  EXPECT_FALSE(second->has_value());
  Bytes both = mkv(cat({el(kTracksId, cat({audio, track_entry({.number = 2, .width = 40})})),
                        cluster(cat({simple_block(1), simple_block(2), simple_block(2)}))}));
  VideoFacts v = expect_matroska_video(both, "audio then video");
  EXPECT_EQ(v.width, 40u);
  // Of the three blocks one belongs to audio track 1 and two to video track 2. Counting every
  // block would give 3.
  EXPECT_EQ(v.frames, 2u);
}

TEST(MatroskaFacts, BlocksAndLacing) {
  Bytes tracks = el(kTracksId, track_entry({}));
  // Flag bits 0x06 choose the lacing: 0x02 Xiph, 0x04 fixed size, 0x06 EBML. The byte after the
  // flags holds the frame count minus one, so a 2 there means 3 frames. Xiph sizes add up bytes
  // until one is below 255, so 255, 3 is one size of 258. In EBML lacing later sizes are signed
  // differences: 0xBF holds 63, less the bias of 63, a difference of 0.
  struct Case {
    const char* name;
    Bytes blocks;
    std::uint64_t frames;
  } cases[] = {
      {"xiph count 2", simple_block(1, {2, 255, 3, 4, 1, 2, 3}, 0x82), 3},
      {"xiph count 0", simple_block(1, {0, 9}, 0x82), 1},
      {"fixed count 3", simple_block(1, {3, 1, 2, 3, 4}, 0x84), 4},
      {"ebml count 1", simple_block(1, {1, 0x81, 7, 8}, 0x86), 2},
      {"ebml count 2", simple_block(1, {2, 0x81, 0xBF, 7, 8}, 0x86), 3},
      {"block group with two blocks",
       el(kGroup, cat({el(kBlock, cat({Bytes{0x81}, u16(0), Bytes{0}})),
                       el(kBlock, cat({Bytes{0x81}, u16(0), Bytes{0}}))})),
       2},
      {"other tracks", cat({simple_block(2), simple_block(3)}), 0},
      {"two-byte track number", el(kSimple, cat({Bytes{0x40, 0x01}, u16(0), Bytes{0}})), 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expect_matroska_video(mkv(cat({tracks, cluster(c.blocks)})), c.name).frames, c.frames)
        << c.name;

  // A video track without a TrackNumber counts nothing, but its blocks are still checked.
  Bytes unnumbered = el(kTracksId, track_entry({.number = std::nullopt}));
  EXPECT_EQ(expect_matroska_video(mkv(cat({unnumbered, cluster(simple_block(1))})), "unnumbered").frames, 0u);
  Bytes h = header();
  std::uint64_t cluster_data = h.size() + 5 + unnumbered.size() + 5;
  // Skips the 3-byte Timestamp element and the block's own 2-byte header, since block errors point
  // at the block's data.
  std::uint64_t block_data = cluster_data + 3 + 2;
  // Two bytes cannot hold the fixed part of a block, which needs at least 4: track number, two
  // timestamp bytes and flags.
  EXPECT_EQ(expect_matroska_error(mkv(cat({unnumbered, cluster(el(kSimple, Bytes{0x81, 0}))}))),
            "a block at byte " + std::to_string(block_data) + " is too short");
  // The length is enough this time, but a first byte of 0x00 has no length marker and so is no
  // track number.
  EXPECT_EQ(expect_matroska_error(mkv(cat({unnumbered, cluster(el(kSimple, Bytes{0x00, 0, 0, 0}))}))),
            "a block at byte " + std::to_string(block_data) + " is not valid");
  // Running out of bytes is "too short"; bytes that are present but cannot be a number are "not
  // valid". For example, 255 promises another Xiph size byte and 0x40 opens a two-byte number, and
  // both are cut off, whereas a size starting with 0x00 is malformed.
  struct Bad {
    const char* name;
    Bytes body;
    const char* what;
  } bad[] = {
      {"empty", {}, "too short"},
      {"lace count missing", {0x81, 0, 0, 0x82}, "too short"},
      {"xiph size runs out", {0x81, 0, 0, 0x82, 1, 255}, "too short"},
      {"ebml size not valid", {0x81, 0, 0, 0x86, 1, 0x00}, "not valid"},
      {"ebml second size cut", {0x81, 0, 0, 0x86, 2, 0x81, 0x40}, "too short"},
  };
  for (const Bad& b : bad)
    EXPECT_EQ(expect_matroska_error(mkv(cat({tracks, cluster(el(kSimple, b.body))}))),
              "a block at byte " + std::to_string(h.size() + 5 + tracks.size() + 5 + 3 + 2) + " is " + b.what)
        << b.name;
}

TEST(MatroskaFacts, RatesAndDurations) {
  // A DefaultDuration of zero and a missing one both give no rate, as does 3,000 s a frame. The
  // file itself stays valid, and only fps is left empty.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> default_duration;
    std::optional<double> fps;
  } cases[] = {{"ntsc film", 41'708'333, 23.976024},
               {"zero", 0, std::nullopt},
               {"absent", std::nullopt, std::nullopt},
               {"too slow", 3'000'000'000'000, std::nullopt}};
  for (const Case& c : cases)
    EXPECT_EQ(expect_matroska_video(basic({.default_duration = c.default_duration}), c.name).fps, c.fps)
        << c.name;

  Bytes tracks = el(kTracksId, track_entry({}));
  // Durations are cut, not rounded, at six decimals: 1234.5678 ms is 1.2345678 s and gives
  // 1.234567. Without a scale element a tick is 1,000,000 ns. The bits 0x42C80000 are the
  // single-precision number 100, hence 0.1 s. In the last two rows a three-byte float would be an
  // error if it were read, so success proves that reading stopped at the first value.
  struct Dur {
    const char* name;
    Bytes info;
    std::optional<double> duration;
  } durs[] = {
      {"default scale", el(kInfoId, el_float(kDuration, 1234.5678)), 1.234567},
      {"scale 0", el(kInfoId, cat({el_uint(kScale, 0), el_float(kDuration, 5.0)})), std::nullopt},
      {"duration 0", el(kInfoId, el_float(kDuration, 0.0)), std::nullopt},
      {"negative", el(kInfoId, el_float(kDuration, -4.0)), std::nullopt},
      {"single-precision", el(kInfoId, el(kDuration, u32(0x42C80000))), 0.1},
      {"a later bad Duration is not read",
       el(kInfoId, cat({el_float(kDuration, 80.0), el(kDuration, Bytes{1, 2, 3})})), 0.08},
      {"a second Info is not read",
       cat({el(kInfoId, el_float(kDuration, 80.0)), el(kInfoId, el(kDuration, Bytes{1, 2, 3}))}), 0.08},
  };
  for (const Dur& d : durs)
    EXPECT_EQ(expect_matroska_video(mkv(cat({d.info, tracks})), d.name).duration, d.duration) << d.name;
}

TEST(MatroskaFacts, FrameRateOfFrameDuration) {
  // The result is not always the plain quotient. For 16,683,333 ns division gives about 59.940061,
  // but 59.94006 is expected, which is 60000/1001. For 2,000 s a frame the quotient is 0.0005, yet
  // 0.000999, or 1/1001, is expected. At 2,002 s the rate times 1001 is exactly 0.5, and no rate
  // comes back.
  struct Case {
    std::uint64_t ns;
    std::optional<double> fps;
  } cases[] = {{41'708'333, 23.976024},
               {33'366'667, 29.97003},
               {16'683'333, 59.94006},
               {41'666'667, 24.0},
               {33'333'333, 30.0},
               {40'000'000, 25.0},
               {3, 333333333.333333},
               {2'000'000'000'000, 0.000999},
               {3'000'000'000'000, std::nullopt},
               {2'002'000'000'000, std::nullopt}};
  for (const Case& c : cases) {
    auto r = frame_rate_of_frame_duration(c.ns);
    // frame_rate_of_frame_duration does not promise six decimals, so the test rounds before
    // comparing doubles exactly. An empty result is left as it is.
    if (r) r = round_six_decimals(*r);
    EXPECT_EQ(r, c.fps) << c.ns;
  }
}

TEST(MatroskaFacts, SegmentDurationSeconds) {
  EXPECT_EQ(segment_duration_seconds(1'000'000, 1234.5678), 1.234567);
  // A positive duration too small for six decimals, here 0.0000001 s, becomes 0.0 and still counts
  // as known. A Duration element of exactly 0 gives no value instead, as RatesAndDurations checks.
  EXPECT_EQ(segment_duration_seconds(1'000'000, 0.0001), 0.0);
  EXPECT_EQ(segment_duration_seconds(1'000'000, std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(segment_duration_seconds(1'000'000, std::nan("")), std::nullopt);
  // The product is about 1.8e319, beyond the range of a double, and has to come back as unknown
  // rather than infinity.
  EXPECT_EQ(segment_duration_seconds(~std::uint64_t{0}, 1e300), std::nullopt);
  EXPECT_EQ(segment_duration_seconds(0, 5.0), std::nullopt);
}

TEST(MatroskaFacts, AlphaByCodec) {
  // One byte short of a 40-byte BITMAPINFOHEADER, so it must be turned down as too small.
  Bytes bih39(39, 0);
  // A complete 40-byte header: the little-endian size, 12 zero bytes, the compression code at
  // offset 16 and 20 bytes more. Its code is H264, not FFV1.
  Bytes bih_other = cat({le(40, 4), zeros(12), text("H264"), zeros(20)});
  // has_alpha has three states. False is for codecs taken as opaque, such as VP9 and HEVC here;
  // empty means the file gives no answer, as for an unlisted codec or missing private data.
  // Turning empty into false would claim something the file does not say.
  struct Case {
    const char* name;
    Entry entry;
    std::optional<bool> has_alpha;
  } cases[] = {
      {"vp9", {}, false},
      {"hevc", {.codec = "V_MPEGH/ISO/HEVC"}, false},
      {"unlisted", {.codec = "V_PRORES"}, std::nullopt},
      {"no codec", {.codec = std::nullopt}, std::nullopt},
      {"vfw without private", {.codec = "V_MS/VFW/FOURCC"}, std::nullopt},
      {"vfw of 39 bytes", {.codec = "V_MS/VFW/FOURCC", .codec_private = bih39}, std::nullopt},
      {"vfw h264", {.codec = "V_MS/VFW/FOURCC", .codec_private = bih_other}, std::nullopt},
      {"ffv1 without a record or frame data", {.codec = "V_FFV1"}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expect_matroska_video(basic(c.entry), c.name).has_alpha, c.has_alpha) << c.name;
}

TEST(MatroskaFacts, EncoderFiles) {
  // The FFV1 files come in versions 1 and 3 because the header lives in different places: version
  // 3 has a configuration record, while version 1 carries it in the keyframe. Both ways have to
  // find the alpha flag.
  struct Case {
    const char* file;
    std::optional<bool> has_alpha;
  } cases[] = {{"vp9.webm", false},         {"ffv1_alpha_v3.mkv", true}, {"ffv1_v3.mkv", false},
               {"ffv1_alpha_v1.mkv", true}, {"ffv1_v1.mkv", false},      {"png_alpha.mkv", true},
               {"png_rgb.mkv", false}};
  for (const Case& c : cases) {
    Bytes b = read_fixture(c.file);
    // A fixture that yields no bytes ends the test here, with its name, instead of showing up
    // later as a parse error.
    ASSERT_FALSE(b.empty()) << c.file;
    auto kind = std::string_view(c.file).ends_with(".webm") ? "video/webm" : "video/x-matroska";
    auto r = video_bytes_facts(std::span<const std::uint8_t>(b), kind);
    ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error();
    ASSERT_TRUE(r->has_value()) << c.file;
    const VideoFacts& v = **r;
    EXPECT_EQ(v.width, 16u) << c.file;
    EXPECT_EQ(v.height, 16u) << c.file;
    EXPECT_EQ(v.frames, 2u) << c.file;
    EXPECT_EQ(v.duration, 0.08) << c.file;
    EXPECT_EQ(v.has_alpha, c.has_alpha) << c.file;
  }
}

// FFV1 as ffmpeg writes it into Matroska: a Video for Windows track whose BITMAPINFOHEADER size counts
// the configuration record that follows its 40 bytes (see the fixtures' README).
TEST(MatroskaFacts, FfmpegFfv1Files) {
  struct Case {
    const char* file;
    std::optional<bool> has_alpha;
  } cases[] = {{"ffv1_v3_yuva420p.mkv", true},    {"ffv1_v3_yuv420p.mkv", false},
               {"ffv1_v3_coder2_bgra.mkv", true}, {"ffv1_v3_yuva444p16le.mkv", true},
               {"ffv1_v1_yuva420p.mkv", true}};
  for (const Case& c : cases) {
    Bytes b = read_fixture(c.file);
    ASSERT_FALSE(b.empty()) << c.file;
    auto r = video_bytes_facts(std::span<const std::uint8_t>(b), "video/x-matroska");
    ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error();
    ASSERT_TRUE(r->has_value()) << c.file;
    EXPECT_EQ((*r)->width, 96u) << c.file;
    EXPECT_EQ((*r)->height, 64u) << c.file;
    EXPECT_EQ((*r)->frames, 1u) << c.file;
    EXPECT_EQ((*r)->has_alpha, c.has_alpha) << c.file;
  }
}

// A version 3 stream keeps its alpha flag in the record alone: with the record damaged (its check
// fails) nothing else can tell, and its keyframes are not read as if they were of an older version.
TEST(MatroskaFacts, AVersionThreeFfv1TrackIsReadFromItsRecord) {
  for (const char* file : {"ffv1_alpha_v3.mkv", "ffv1_v3.mkv", "ffv1_v3_yuva420p.mkv", "ffv1_v3_coder2_bgra.mkv"}) {
    Bytes b = read_fixture(file);
    ASSERT_FALSE(b.empty()) << file;
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    // The codec ID is located first so that the search for FFV1 starts behind it and cannot match
    // the same letters earlier in the file.
    const std::size_t codec = text.find("V_MS/VFW/FOURCC");
    ASSERT_NE(codec, std::string_view::npos) << file;
    const std::size_t fourcc = text.find("FFV1", codec);
    ASSERT_NE(fourcc, std::string_view::npos) << file;
    // The code FFV1 sits at offset 16 of the BITMAPINFOHEADER. Going back 16 finds the header's
    // start, and 40 forward passes it to the first byte of the record.
    const std::size_t record = fourcc - 16 + 40;
    ASSERT_LT(record + 8, b.size()) << file;
    // One flipped bit is enough to make the record's checksum fail while every size in the file
    // stays the same, so the container still parses and only alpha becomes unknown.
    b[record + 6] ^= 0x10;
    auto r = video_bytes_facts(std::span<const std::uint8_t>(b), "video/x-matroska");
    ASSERT_TRUE(r.has_value()) << file << ": " << r.error();
    ASSERT_TRUE(r->has_value()) << file;
    EXPECT_EQ((*r)->has_alpha, std::nullopt) << file;
  }
}

// ---- The EBML layer on its own ----

TEST(EbmlReader, HeadersAndValues) {
  // An ID keeps its marker bits and a size drops them: 0x86 is ID 134, and 0x42 0x00 is size 512.
  // An ID has at most 4 bytes, so 0x0F, with its top four bits clear, starts none. A size whose
  // value bits are all ones means unknown at any length. The last row declares 512 bytes in a
  // six-byte buffer and still succeeds, so reading a header does not check the element's extent.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string outcome;  // "id size" or "unknown" or the reason
  } cases[] = {
      {"id not valid", {0x0F, 0x81}, "an element ID at byte 0 is not valid"},
      {"size not valid", {0x86, 0x00}, "an element size at byte 1 is not valid"},
      {"cut in the id", {0x1A, 0x45}, "an element header at byte 0 is cut short"},
      {"cut in the size", {0x86, 0x40}, "an element header at byte 0 is cut short"},
      {"no size", {0x86}, "an element header at byte 0 is cut short"},
      {"one-byte unknown", {0x86, 0xFF}, "unknown"},
      {"eight-byte unknown", {0x86, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "unknown"},
      {"eight-byte known", {0x86, 0x01, 0, 0, 0, 0, 0, 0, 5}, "134 5"},
      {"four-byte id", {0x1A, 0x45, 0xDF, 0xA3, 0x42, 0x00}, "440786851 512"},
  };
  for (const Case& c : cases) {
    FactsSource s = FactsSource::over_bytes(c.bytes);
    auto h = read_element_header(s, 0, c.bytes.size());
    std::string got = !h               ? h.error().message
                      : !h->size_known ? "unknown"
                                       : std::to_string(h->id) + " " + std::to_string(h->size);
    EXPECT_EQ(got, c.outcome) << c.name;
  }

  Bytes data = cat({el(0x86, Bytes(100, 'a')), el(0x86, text("ab\0c\0\0"sv)), el(0x86, {}),
                    el(0xD7, Bytes(9, 1)), el(0xD7, {}), el(0xB5, u32(0x3FC00000)), el(0xB5, Bytes{1, 2})});
  FactsSource s = FactsSource::over_bytes(data);
  ElementWalk walk{0, data.size(), false, false};
  std::vector<EbmlElement> els;
  // An error ends the loop through the condition and a finished walk through the empty optional.
  // The count of 7 below tells them apart, because an early error would leave fewer elements.
  while (auto e = next_element(walk, s)) {
    if (!*e) break;
    els.push_back(**e);
  }
  ASSERT_EQ(els.size(), 7u);
  // Strings are cut at 64 bytes, so 100 letters come back as 64.
  EXPECT_EQ(*read_ebml_string(s, els[0]), std::string(64, 'a'));
  // Only trailing NUL bytes are removed; the one inside the text stays.
  EXPECT_EQ(*read_ebml_string(s, els[1]), "ab\0c"s);
  EXPECT_EQ(*read_ebml_string(s, els[2]), "");
  EXPECT_EQ(read_ebml_uint(s, els[3]).error().message,
            "an integer at byte " + std::to_string(els[3].data_start) + " is longer than 8 bytes");
  // An integer element without data is valid and reads as 0, unlike the nine-byte one above.
  EXPECT_EQ(*read_ebml_uint(s, els[4]), 0u);
  EXPECT_EQ(*read_ebml_float(s, els[5]), 1.5);
  EXPECT_EQ(read_ebml_float(s, els[6]).error().message,
            "a float at byte " + std::to_string(els[6].data_start) + " is 2 bytes long");

  // A child that passes its parent's end stops the walk.
  Bytes over = cat({el(0x86, {1}), ebml_id(0x86), ebml_size(10), Bytes{1}, el(0x86, {2})});
  FactsSource o = FactsSource::over_bytes(over);
  ElementWalk w2{0, over.size(), false, false};
  EXPECT_TRUE(next_element(w2, o).has_value());
  auto err = next_element(w2, o);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message, "an element at byte 3 runs past the end of its parent");
  // After the error the walk reports its end instead of resuming, so the third element is not
  // returned.
  auto after = next_element(w2, o);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

}  // namespace
}  // namespace zu::core

namespace zu::core {
namespace {

TEST(MatroskaFacts, ALargeFileIsReadOnlyWhereItsElementsAre) {
  // Four clusters, each one block of 100 MB whose data is a hole.
  const std::uint64_t frame = 100ull << 20;
  Bytes tracks = el(kTracksId, track_entry({}));
  std::vector<std::pair<std::uint64_t, Bytes>> pieces;
  // The size byte 0xFF leaves the Segment open to the end of the file, so its length need not be
  // worked out before the clusters are laid down.
  Bytes head = cat({header(), ebml_id(kSegmentId), Bytes{0xFF}, info(), tracks});
  pieces.push_back({0, head});
  std::uint64_t at = head.size();
  for (int i = 0; i < 4; ++i) {
    // The block declares 4 header bytes plus 100 MiB, but only the header is written. The position
    // below moves past the data as well, which leaves a hole between the pieces.
    Bytes block_head = cat({ebml_id(kSimple), ebml_size(4 + frame), Bytes{0x81, 0, 0, 0x80}});
    Bytes cluster_head = cat({ebml_id(kClusterId), ebml_size(block_head.size() + frame), block_head});
    pieces.push_back({at, cluster_head});
    at += cluster_head.size() + frame;
  }
  SparseFile f(pieces, at);
  auto file = OpenFile::open_read(f.path());
  ASSERT_TRUE(file.has_value());
  FactsSource s = FactsSource::over_file(std::move(*file), at);
  auto r = matroska_facts(s);
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "none" : r.error().message);
  EXPECT_EQ((*r)->frames, 4u);
  // Each pass over the Segment reads each Cluster's header once.
  EXPECT_LE(s.bytes_fetched(), 2u * 4u * 65536u);
}

}  // namespace
}  // namespace zu::core
