/*
 * Builds MP4 files box by box and checks the facts read from them, along with the refusal messages
 * for damaged ones. A Track describes one track, trak and movie turn it into a moov box, and
 * mp4_of runs mp4_facts on the bytes. Tests change a few Track fields and go through expect_video
 * or expect_error. Separate helpers make movie fragments and codec descriptors. The last tests
 * read encoder fixtures and limit the reads needed for a large file.
 */
#include "core/facts/mp4.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/facts/matroska.hpp"
#include "test_bytes.hpp"

namespace zu::core {
namespace {

using namespace test;
using namespace std::literals;

// ---- A small MP4 builder: one video track, each part replaceable ----

struct Track {
  // The defaults describe 3 samples of 40 ticks at 1000 ticks a second, which is 0.12 s at 25
  // frames a second. Empty optionals leave their boxes out.
  std::string handler = "vide";
  std::uint32_t track_id = 1;
  int mdhd_version = 0;
  std::uint32_t timescale = 1000;
  std::uint64_t mdhd_duration = 120;
  std::string entry_type = "avc1";
  std::uint16_t width = 16, height = 9;
  Bytes entry_extra;  // boxes after the 78 bytes of the sample entry
  // The fixed part of a video sample entry has 78 bytes. Setting 77 cuts the last one off to make
  // an entry that is too short.
  std::size_t entry_body = 78;
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> stts =
      std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 40}};
  std::optional<std::uint32_t> stsz_count = 3;
  // Zero means that sizes are listed per sample. The default track declares 3 samples and lists no
  // sizes, and the tests still expect 3 frames, so the count must not depend on the table being
  // complete.
  std::uint32_t stsz_uniform = 0;
  std::vector<std::uint32_t> stsz_entries;
  std::optional<std::uint32_t> stz2_count;
  std::optional<std::uint64_t> stco;
  std::optional<std::uint64_t> co64;
  std::optional<Bytes> elst;  // the elst box body after version and flags
  int elst_version = 0;
  bool with_tkhd = true;
  // Replaces the whole stsd box, header included. Empty bytes remove it, and further boxes can be
  // appended to follow it inside stbl. hdlr_override replaces its box in the same way.
  std::optional<Bytes> stsd_override;
  std::optional<Bytes> hdlr_override;
};

Bytes sample_entry(const Track& t) {
  // Width and height sit at offsets 24 and 26. The resize then pads the entry with zeros or cuts
  // it to entry_body before any inner boxes follow.
  Bytes body = cat({zeros(24), u16(t.width), u16(t.height)});
  body.resize(t.entry_body, 0);
  return box(t.entry_type, cat({body, t.entry_extra}));
}

Bytes trak(const Track& t) {
  // Version 1 widens both times and the duration to 64 bits, while the timescale stays at 32. A
  // duration that needs more than 32 bits therefore has to go with mdhd_version 1.
  Bytes mdhd =
      t.mdhd_version == 1
          ? full_box("mdhd", 1, 0, cat({u64(0), u64(0), u32(t.timescale), u64(t.mdhd_duration), u32(0)}))
          : full_box("mdhd", 0, 0, cat({u32(0), u32(0), u32(t.timescale), u32(t.mdhd_duration), u32(0)}));
  Bytes hdlr = t.hdlr_override ? *t.hdlr_override
                               : full_box("hdlr", 0, 0, cat({u32(0), text(t.handler), zeros(12), Bytes{0}}));
  Bytes stbl_body =
      t.stsd_override ? *t.stsd_override : full_box("stsd", 0, 0, cat({u32(1), sample_entry(t)}));
  if (t.stts) {
    Bytes body = u32(t.stts->size());
    for (auto [n, d] : *t.stts) body = cat({body, u32(n), u32(d)});
    stbl_body = cat({stbl_body, full_box("stts", 0, 0, body)});
  }
  if (t.stsz_count) {
    Bytes body = cat({u32(t.stsz_uniform), u32(*t.stsz_count)});
    for (std::uint32_t e : t.stsz_entries) body = cat({body, u32(e)});
    stbl_body = cat({stbl_body, full_box("stsz", 0, 0, body)});
  }
  if (t.stz2_count) stbl_body = cat({stbl_body, full_box("stz2", 0, 0, cat({u32(16), u32(*t.stz2_count)}))});
  if (t.stco) stbl_body = cat({stbl_body, full_box("stco", 0, 0, cat({u32(1), u32(*t.stco)}))});
  if (t.co64) stbl_body = cat({stbl_body, full_box("co64", 0, 0, cat({u32(1), u64(*t.co64)}))});
  Bytes minf = box("minf", box("stbl", stbl_body));
  Bytes trak_body;
  // The track ID follows two 32-bit times in version 0. Fragments name their track by this number,
  // so it has to match the ID given to moof.
  if (t.with_tkhd) trak_body = full_box("tkhd", 0, 3, cat({u32(0), u32(0), u32(t.track_id), zeros(68)}));
  if (t.elst) trak_body = cat({trak_body, box("edts", full_box("elst", t.elst_version, 0, *t.elst))});
  return box("trak", cat({trak_body, box("mdia", cat({mdhd, hdlr, minf}))}));
}

// With 16 bytes of fields and 80 zeros the box comes to 108 bytes including its 12-byte header.
// BoxWalkErrors counts on that: 8 for the moov header plus 108 is its byte 116.
Bytes mvhd(std::uint32_t timescale) {
  return full_box("mvhd", 0, 0, cat({u32(0), u32(0), u32(timescale), u32(0), zeros(80)}));
}

// The movie timescale is 600 while the track's is 1000. Keeping them different exposes any mix-up,
// since edit lists count in movie ticks and samples in track ticks.
Bytes movie(const Track& t, Bytes extra_moov = {}) {
  return box("moov", cat({mvhd(600), trak(t), extra_moov}));
}

Bytes ftyp() { return box("ftyp", text("isom\0\0\0\0isom"sv)); }

FactsResult<std::optional<VideoFacts>> mp4_of(const Bytes& b) {
  FactsSource s = FactsSource::over_bytes(b);
  return mp4_facts(s);
}

VideoFacts expect_video(const Bytes& b, const char* name) {
  auto r = mp4_of(b);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().message);
  if (!r) return {};
  EXPECT_TRUE(r->has_value()) << name << ": no video track";
  return r->value_or(VideoFacts{});
}

std::string expect_error(const Bytes& b) {
  auto r = mp4_of(b);
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().message;
}

TEST(Mp4Facts, ABasicTrack) {
  VideoFacts v = expect_video(cat({ftyp(), movie({}), box("mdat", zeros(10))}), "basic");
  // The duration is 120 / 1000 and the rate 1000 / 40.
  EXPECT_EQ(v, (VideoFacts{16, 9, 25.0, 0.12, 3, false}));
}

TEST(Mp4Facts, BoxWalkErrors) {
  // This movie is complete and readable by itself. The damage is appended behind it, so the
  // refusals show that top-level boxes are still checked after the moov.
  Bytes good = cat({ftyp(), movie({})});
  // A box size includes its header, so the smallest legal value is 8, or 16 when the 32-bit size
  // is 1 and a 64-bit size follows the type. That is why 7 and 15 are refused. A box that runs too
  // far is reported against the file at top level and against its parent inside another box.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"no moov", ftyp(), "it has no moov box"},
      {"trailing bytes", cat({good, Bytes{0, 0, 0}}),
       "a box header at byte " + std::to_string(good.size()) + " is cut short"},
      {"32-bit size 7", cat({good, u32(7), text("free")}),
       "a box at byte " + std::to_string(good.size()) + " is smaller than its header"},
      {"64-bit size 15", cat({good, u32(1), text("free"), u64(15)}),
       "a box at byte " + std::to_string(good.size()) + " is smaller than its header"},
      {"64-bit size cut short", cat({good, u32(1), text("free"), Bytes{0, 0}}),
       "a box header at byte " + std::to_string(good.size()) + " is cut short"},
      {"past the file", cat({good, u32(100), text("free")}),
       "a box at byte " + std::to_string(good.size()) + " runs past the end of the file"},
      {"past the parent", box("moov", cat({mvhd(600), u32(500), text("trak")})),
       "a box at byte 116 runs past the end of its parent box"},
      {"short hdlr", movie({.hdlr_override = full_box("hdlr", 0, 0, cat({u32(0), text("vid")}))}),
       "its hdlr box is too short"},
      {"no mdhd",
       box("moov", box("trak", box("mdia", full_box("hdlr", 0, 0, cat({u32(0), text("vide"), zeros(4)}))))),
       "its video track has no mdhd box"},
      {"no stsd", movie({.stsd_override = Bytes{}}), "its video track has no stsd box"},
      {"entry count 0", movie({.stsd_override = full_box("stsd", 0, 0, cat({u32(0), sample_entry({})}))}),
       "its video track has no sample entry"},
      {"no entry box", movie({.stsd_override = full_box("stsd", 0, 0, u32(1))}),
       "its video track has no sample entry"},
      {"entry of 77 bytes", movie({.entry_body = 77}), "its video sample entry is too short"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expect_error(c.bytes), "not an MP4 file (" + c.message + ")") << c.name;
  }
  // An stts that declares two entries and holds one.
  Bytes short_stts = full_box("stts", 0, 0, cat({u32(2), u32(1), u32(40)}));
  // Switches off the builder's own stts and appends the damaged one after stsd instead, since the
  // builder writes only tables whose count matches.
  Track t;
  t.stts = std::nullopt;
  t.stsd_override = cat({full_box("stsd", 0, 0, cat({u32(1), sample_entry(t)})), short_stts});
  EXPECT_EQ(expect_error(movie(t)), "not an MP4 file (its stts box is too short)");
}

TEST(Mp4Facts, BoxSizesOfZeroAndSixtyFourBits) {
  // The moov with a 64-bit size, and an mdat of size 0 that runs to the end of the file.
  Bytes moov = movie({});
  // The long header takes 16 bytes instead of 8, so the total grows by 8, and the copy starts
  // behind the old header. An inner box would be misread if either 8 were missing.
  Bytes wide = cat({u32(1), text("moov"), u64(moov.size() + 8), Bytes(moov.begin() + 8, moov.end())});
  VideoFacts v = expect_video(cat({ftyp(), wide, u32(0), text("mdat"), zeros(100)}), "wide");
  EXPECT_EQ(v.width, 16u);
  EXPECT_EQ(v.frames, 3u);
}

TEST(Mp4Facts, WhichTrackAndWhichMoov) {
  // The audio track comes first and has a different duration, so taking the first track regardless
  // of its handler would show up in the result.
  Track audio{.handler = "soun", .mdhd_duration = 999};
  Track video{.width = 32, .height = 24};
  Bytes two_tracks = box("moov", cat({mvhd(600), trak(audio), trak(video)}));
  EXPECT_EQ(expect_video(two_tracks, "audio first").width, 32u);
  // Only the first moov is read.
  Bytes two_moovs = cat({movie({.width = 5}), movie({.width = 7})});
  EXPECT_EQ(expect_video(two_moovs, "two moovs").width, 5u);
  // No video handler at all: no facts, no error; file_facts keeps bytes and kind.
  Bytes audio_only = box("moov", cat({mvhd(600), trak(audio)}));
  auto r = mp4_of(audio_only);
  ASSERT_TRUE(r.has_value());
  // No video is a success with an empty optional, as for Matroska, and differs from the refusal
  // given when there is no moov.
  EXPECT_FALSE(r->has_value());
  TempFile f(audio_only);
  auto facts = file_facts(*OpenFile::open_read(f.path()), "video/mp4");
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->size(), 2u);
}

TEST(Mp4Facts, DurationsAndFrames) {
  using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // A duration of all ones or of 0 in mdhd falls back to the sum of stts: 5 x 40 ticks make 0.2 s.
  // The stz2 row has 7 frames but keeps 25 frames a second and 0.12 s, so the rate comes from stts
  // and not from frames over duration. With no samples the duration is a known 0.0, while a
  // timescale of 0 leaves it empty.
  struct Case {
    const char* name;
    Track track;
    VideoFacts expected;
  } cases[] = {
      {"mdhd v1 with an unknown duration",
       {.mdhd_version = 1, .mdhd_duration = ~std::uint64_t{0}, .stts = Runs{{5, 40}}, .stsz_count = 5},
       {16, 9, 25.0, 0.2, 5, false}},
      {"mdhd duration 0",
       {.mdhd_duration = 0, .stts = Runs{{4, 40}}, .stsz_count = 4},
       {16, 9, 25.0, 0.16, 4, false}},
      {"timescale 0", {.timescale = 0}, {16, 9, std::nullopt, std::nullopt, 3, false}},
      {"no size box", {.stsz_count = std::nullopt}, {16, 9, 25.0, 0.12, 0, false}},
      {"stz2", {.stsz_count = std::nullopt, .stz2_count = 7}, {16, 9, 25.0, 0.12, 7, false}},
      {"no samples at all",
       {.mdhd_duration = 0, .stts = std::nullopt, .stsz_count = 0},
       {16, 9, std::nullopt, 0.0, 0, false}},
      {"unknown entry type", {.entry_type = "mjp2"}, {16, 9, 25.0, 0.12, 3, std::nullopt}},
      {"hevc", {.entry_type = "hvc1"}, {16, 9, 25.0, 0.12, 3, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(expect_video(movie(c.track), c.name), c.expected) << c.name;
}

TEST(Mp4Facts, EditLists) {
  // Each entry holds a duration in movie ticks, a start time in the media, and a rate of 1.0 in
  // 16.16 fixed point. A media time of 0xFFFFFFFF is -1 and marks an empty edit.
  auto entry = [](std::uint32_t segment, std::uint32_t media_time) {
    return cat({u32(segment), u32(media_time), u32(0x10000)});
  };
  // At 600 ticks a second 30 is 0.05 s and 60 is 0.1 s. An edit of 1 s is held to the media's 0.12
  // s. Empty edits add nothing: counting the 30 in the third row would give 0.15 s, held to 0.12
  // instead of 0.1. If only empty edits remain, or no mvhd gives the timescale, the media duration
  // stands.
  struct Case {
    const char* name;
    Bytes elst;
    bool with_mvhd;
    std::optional<double> duration;
  } cases[] = {
      {"longer than the media", cat({u32(1), entry(600, 0)}), true, 0.12},
      {"shorter", cat({u32(1), entry(30, 0)}), true, 0.05},
      {"empty edits skipped", cat({u32(3), entry(0, 0), entry(30, 0xFFFFFFFF), entry(60, 0)}), true, 0.1},
      {"only empty edits", cat({u32(1), entry(30, 0xFFFFFFFF)}), true, 0.12},
      {"no mvhd", cat({u32(1), entry(30, 0)}), false, 0.12},
  };
  for (const Case& c : cases) {
    Track t{.elst = c.elst};
    Bytes moov = c.with_mvhd ? movie(t) : box("moov", trak(t));
    EXPECT_EQ(expect_video(moov, c.name).duration, c.duration) << c.name;
  }
  // Declares two entries and holds one. A short table refuses the file and is not read as far as
  // it goes.
  Track bad{.elst = cat({u32(2), entry(30, 0)})};
  EXPECT_EQ(expect_error(movie(bad)), "not an MP4 file (its elst box is too short)");
  // Version 1: 64-bit segment duration and media time.
  Track v1{.elst = cat({u32(1), u64(60), u64(0), u32(0x10000)}), .elst_version = 1};
  EXPECT_EQ(expect_video(movie(v1), "v1").duration, 0.1);
}

// Flag 0x1 adds a data offset, 0x4 the flags of the first sample, and 0x100 says that a duration
// is stored per sample. The function does not set 0x100 by itself, so a caller passing durations
// must include it. The count is separate from the list so that a test can declare more samples
// than it stores.
Bytes trun(std::uint32_t flags, std::vector<std::uint32_t> durations, std::uint32_t count) {
  Bytes body = u32(count);
  if (flags & 0x1) body = cat({body, u32(0)});
  if (flags & 0x4) body = cat({body, u32(0)});
  for (std::uint32_t d : durations) body = cat({body, u32(d)});
  return full_box("trun", 0, flags, body);
}

Bytes moof(std::uint32_t track_id, std::optional<std::uint32_t> default_duration, Bytes truns) {
  Bytes tfhd_body = u32(track_id);
  std::uint32_t flags = 0;
  if (default_duration) {
    // Flag 0x8 announces the default sample duration in tfhd. Without it the field is absent, and
    // the trex default has to serve.
    flags = 0x8;
    tfhd_body = cat({tfhd_body, u32(*default_duration)});
  }
  return box("moof", box("traf", cat({full_box("tfhd", 0, flags, tfhd_body), truns})));
}

TEST(Mp4Facts, Fragments) {
  // The odd duration of 999999 ticks is there to be ignored: if it were used, the results would be
  // near 1000 s.
  Track t{.mdhd_duration = 999999, .stts = std::nullopt, .stsz_count = 0};
  // Gives track 1 a default of 50 ticks a sample, the last resort when neither trun nor tfhd has a
  // duration.
  Bytes mvex = box("mvex", full_box("trex", 0, 0, cat({u32(1), u32(1), u32(50), u32(0), u32(0)})));
  Bytes moov = movie(t, mvex);
  // Durations are looked up from the sample to tfhd to trex. 4 x 40 ticks are 0.16 s at 25 frames
  // a second, 6 x 20 are 0.12 s at 50, and 2 x 50 are 0.1 s at 20. The flags 0x5 in the trex row
  // add two fields that have to be skipped. In the last row track 2's six samples must not count.
  struct Case {
    const char* name;
    Bytes fragments;
    std::uint64_t frames;
    std::optional<double> duration;
    std::optional<double> fps;
  } cases[] = {
      {"per-sample durations", moof(1, std::nullopt, trun(0x100, {40, 40, 40, 40}, 4)), 4, 0.16, 25.0},
      {"tfhd default", moof(1, 20, trun(0, {}, 6)), 6, 0.12, 50.0},
      {"trex default", moof(1, std::nullopt, trun(0x5, {}, 2)), 2, 0.1, 20.0},
      {"other track ignored", cat({moof(2, 20, trun(0, {}, 6)), moof(1, 40, trun(0, {}, 2))}), 2, 0.08, 25.0},
  };
  for (const Case& c : cases) {
    VideoFacts v = expect_video(cat({moov, c.fragments}), c.name);
    EXPECT_EQ(v.frames, c.frames) << c.name;
    EXPECT_EQ(v.duration, c.duration) << c.name;
    EXPECT_EQ(v.fps, c.fps) << c.name;
  }
  // A moof before the moov counts too, and the stsz count adds to the fragments'.
  Track counted{.stts = std::nullopt, .stsz_count = 3};
  VideoFacts v = expect_video(cat({moof(1, 40, trun(0, {}, 2)), movie(counted, mvex)}), "moof first");
  // Three samples from stsz and two from the fragment. The fragment comes first in the file, so
  // its track can only be matched once the moov has been read.
  EXPECT_EQ(v.frames, 5u);
  // Without a default anywhere the durations are 0.
  VideoFacts zero = expect_video(cat({movie(t), moof(1, std::nullopt, trun(0, {}, 3))}), "no default");
  EXPECT_EQ(zero.frames, 3u);
  EXPECT_EQ(zero.duration, 0.0);
  EXPECT_EQ(zero.fps, std::nullopt);
  // Declares three samples and stores one duration.
  EXPECT_EQ(expect_error(cat({moov, moof(1, std::nullopt, trun(0x100, {40}, 3))})),
            "not an MP4 file (its trun box is too short)");
}

Bytes esds(std::uint8_t object_type) {
  // ES_Descriptor (tag 3) with flags 0, then a DecoderConfigDescriptor (tag 4).
  Bytes dcd = cat({Bytes{4, 13, object_type, 0x11}, zeros(11)});
  return full_box("esds", 0, 0,
                  cat({Bytes{3, static_cast<std::uint8_t>(3 + dcd.size())}, u16(1), Bytes{0}, dcd}));
}

TEST(Mp4Facts, AlphaBySampleEntry) {
  // For mp4v the object type inside esds decides. An unlisted type, a missing esds or a broken
  // inner box leaves alpha unknown but keeps the other facts, whereas the same kind of broken box
  // at top level refuses the file. The PNG row has a sample size but no position for it, so the
  // sample cannot be looked at.
  struct Case {
    const char* name;
    Track track;
    std::optional<bool> has_alpha;
  } cases[] = {
      {"mp4v, MPEG-4 visual", {.entry_type = "mp4v", .entry_extra = esds(0x20)}, false},
      {"mp4v, JPEG", {.entry_type = "mp4v", .entry_extra = esds(0x6C)}, false},
      {"mp4v, unknown type", {.entry_type = "mp4v", .entry_extra = esds(0x21)}, std::nullopt},
      {"mp4v, no esds", {.entry_type = "mp4v"}, std::nullopt},
      {"mp4v, malformed inner box",
       {.entry_type = "mp4v", .entry_extra = cat({u32(3), text("xx")})},
       std::nullopt},
      {"mp4v, PNG without a chunk offset",
       {.entry_type = "mp4v", .entry_extra = esds(0x6D), .stsz_uniform = 10},
       std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expect_video(movie(c.track), c.name).has_alpha, c.has_alpha) << c.name;
  EXPECT_TRUE(is_opaque_video_object_type(0x65));
  EXPECT_FALSE(is_opaque_video_object_type(0x66));
  EXPECT_FALSE(is_opaque_video_object_type(0x6D));
}

TEST(Mp4Facts, PngTrackProbesItsFirstSample) {
  // The 8-byte signature and an IHDR of colour type 6 or 2, then nothing more: the header suffices.
  auto png = [](std::uint8_t color) {
    Bytes ihdr = cat({u32(13), text("IHDR"), u32(16), u32(9), Bytes{8, color, 0, 0, 0}});
    std::uint32_t c = 0xFFFFFFFFu;
    // A PNG checksum covers the chunk type and data but not the 4-byte length, hence the start at
    // 4. The loop is the bitwise CRC-32, and the final complement is applied where the value is
    // written.
    for (std::size_t i = 4; i < ihdr.size(); ++i) {
      c ^= ihdr[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return cat({Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, ihdr, u32(~c),
                cat({u32(0), text("IDAT"), u32(0x35AF061E)})});
  };
  for (auto [color, expected] : {std::pair{std::uint8_t{6}, std::optional<bool>(true)},
                                 std::pair{std::uint8_t{2}, std::optional<bool>(false)}}) {
    Bytes sample = png(color);
    Bytes head = ftyp();
    // The chunk offset counts from the start of the file: past ftyp and the 8-byte mdat header.
    // With mdat in front of the moov it can be worked out before the moov exists.
    Track t{.entry_type = "png ",
            .stsz_uniform = static_cast<std::uint32_t>(sample.size()),
            .stco = head.size() + 8};
    Bytes file = cat({head, box("mdat", sample), movie(t)});
    EXPECT_EQ(expect_video(file, "png").has_alpha, expected) << int(color);
    // The same through a 64-bit chunk offset and a per-sample size.
    Track t64{.entry_type = "png ",
              .stsz_entries = {static_cast<std::uint32_t>(sample.size())},
              .co64 = head.size() + 8};
    EXPECT_EQ(expect_video(cat({head, box("mdat", sample), movie(t64)}), "co64").has_alpha, expected);
  }
  // The offset lies far beyond the end of the file. That costs only the alpha answer, and the
  // movie still parses.
  Track beyond{.entry_type = "png ", .stsz_uniform = 100, .stco = 1'000'000};
  EXPECT_EQ(expect_video(movie(beyond), "beyond").has_alpha, std::nullopt);
}

TEST(Mp4Facts, EncoderFiles) {
  // The plain and the fragmented H.264 file must give equal facts, 3 frames over 0.125 s at 24 a
  // second, although their timing is stored in different boxes.
  struct Case {
    const char* file;
    VideoFacts expected;
  } cases[] = {
      {"h264.mp4", {16, 16, 24.0, 0.125, 3, false}},
      {"frag.mp4", {16, 16, 24.0, 0.125, 3, false}},
      {"png_alpha.mp4", {16, 16, 25.0, 0.08, 2, true}},
  };
  for (const Case& c : cases) {
    Bytes b = read_fixture(c.file);
    ASSERT_FALSE(b.empty()) << c.file;
    auto r = video_bytes_facts(std::span<const std::uint8_t>(b), "video/mp4");
    ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error();
    ASSERT_TRUE(r->has_value()) << c.file;
    EXPECT_EQ(**r, c.expected) << c.file;
  }
}

}  // namespace
}  // namespace zu::core

namespace zu::core {
namespace {

TEST(Mp4Facts, ALargeFileIsReadOnlyWhereItsBoxesAre) {
  // 400 MB of sample data in a hole, the moov at the end, as a camera writes it.
  const std::uint64_t hole = 400ull << 20;
  // The mdat size does not have to fit 32 bits in this form: a size of 1 moves it to a 64-bit
  // field, and the 16 added to the hole are that longer header.
  Bytes head = cat({ftyp(), u32(1), text("mdat"), u64(16 + hole)});
  Bytes moov =
      movie({.stts = std::vector<std::pair<std::uint32_t, std::uint32_t>>{{10000, 40}}, .stsz_count = 10000});
  // The moov starts right after the hole, at the end given by the mdat size. An mdat that ended
  // elsewhere would send the walk into zero bytes.
  const std::uint64_t moov_at = head.size() + hole;
  SparseFile f({{0, head}, {moov_at, moov}}, moov_at + moov.size());
  auto file = OpenFile::open_read(f.path());
  ASSERT_TRUE(file.has_value());
  FactsSource s = FactsSource::over_file(std::move(*file), moov_at + moov.size());
  auto r = mp4_facts(s);
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "none" : r.error().message);
  EXPECT_EQ((*r)->frames, 10000u);
  // Jumping over the mdat leaves two places to read, the front of the file and the moov at its
  // end. The limit of two fetches of 64 KiB each fails if the sample data is read through or the
  // moov is fetched piece by piece.
  EXPECT_LE(s.bytes_fetched(), 2u * 65536u);
  EXPECT_LE(s.fetches(), 2u);
}

}  // namespace
}  // namespace zu::core
