/*
 * Reads the facts of a file's first video track by walking nested EBML elements through a
 * FactsSource. After the EBML header check, read_matroska locates the Segment and goes over its
 * children twice: first for Info and Tracks, then for the clusters. The second pass depends on the
 * first, because blocks are matched by the track number found there. The first matching block also
 * supplies the byte range that track_has_alpha may probe. Failures travel up as FactsError values,
 * and matroska_facts adds a prefix to those that are not I/O errors. The rate and duration
 * functions near the end are pure arithmetic.
 */
#include "core/facts/matroska.hpp"

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/facts/ebml.hpp"
#include "core/facts/ffv1.hpp"
#include "core/facts/frame_rate.hpp"
#include "core/facts/image.hpp"
#include "core/facts/mp4.hpp"

namespace zu::core {

namespace {

// Element IDs keep their length marker bits, so 0xD7 is a one-byte ID and 0x4489 a two-byte one.
constexpr std::uint32_t kDocTypeId = 0x4282;
constexpr std::uint32_t kTimestampScaleId = 0x2AD7B1;
constexpr std::uint32_t kDurationId = 0x4489;
constexpr std::uint32_t kTrackEntryId = 0xAE;
constexpr std::uint32_t kTrackNumberId = 0xD7;
constexpr std::uint32_t kTrackTypeId = 0x83;
constexpr std::uint32_t kCodecIdId = 0x86;
constexpr std::uint32_t kCodecPrivateId = 0x63A2;
constexpr std::uint32_t kDefaultDurationId = 0x23E383;
constexpr std::uint32_t kVideoId = 0xE0;
constexpr std::uint32_t kPixelWidthId = 0xB0;
constexpr std::uint32_t kPixelHeightId = 0xBA;
constexpr std::uint32_t kBlockGroupId = 0xA0;
constexpr std::uint32_t kBlockId = 0xA1;
constexpr std::uint32_t kSimpleBlockId = 0xA3;

template <typename T>
using MatroskaResult = FactsResult<T>;

std::unexpected<FactsError> matroska_reason(std::string text) {
  return std::unexpected(FactsError::format(std::move(text)));
}
std::unexpected<FactsError> matroska_io(FactsIoError e) {
  return std::unexpected(FactsError::io(std::move(e)));
}

std::string err_pixel_size_too_large() { return "its video track's pixel size is too large"; }

// A field stays empty until its element is met, so an absent value can be told from a stored zero.
// codec_private is a byte range in the source, not the bytes themselves.
struct TrackEntry {
  std::optional<std::uint64_t> track_number;
  std::optional<std::uint64_t> track_type;
  std::optional<std::string> codec_id;
  std::optional<FrameRange> codec_private;
  std::optional<std::uint64_t> default_duration;
  std::optional<std::uint64_t> pixel_width;
  std::optional<std::uint64_t> pixel_height;
};

// The defaults describe a block without lacing, which holds one frame. first_frame is given in
// absolute source offsets and covers just the first frame of a laced block.
struct BlockHeader {
  std::uint64_t track_number = 0;
  std::uint64_t frame_count = 1;
  FrameRange first_frame;
};

// The first occurrence wins: once the slot is filled, a repeated element is skipped without its
// payload being read, so a bad duplicate cannot fail the track here.
MatroskaResult<void> read_uint_once(FactsSource& s, const EbmlElement& e,
                                    std::optional<std::uint64_t>& slot) {
  if (slot) return {};
  auto v = read_ebml_uint(s, e);
  if (!v) return std::unexpected(std::move(v).error());
  slot = *v;
  return {};
}

// Walks the children of one TrackEntry to the end of its range, so order does not matter and
// unknown IDs fall through. Required fields are not checked here; read_matroska does that for the
// track it picks.
MatroskaResult<TrackEntry> read_track_entry(FactsSource& s, const EbmlElement& entry) {
  TrackEntry t;
  bool video_seen = false;
  ElementWalk walk{entry.data_start, entry.end, false, false};
  for (;;) {
    auto child = next_element(walk, s);
    if (!child) return std::unexpected(std::move(child).error());
    if (!*child) return t;
    const EbmlElement& c = **child;
    // A default-constructed result counts as success, so cases that do not assign it pass the
    // check after the switch.
    MatroskaResult<void> r;
    switch (c.id) {
      case kTrackNumberId: r = read_uint_once(s, c, t.track_number); break;
      case kTrackTypeId: r = read_uint_once(s, c, t.track_type); break;
      case kDefaultDurationId: r = read_uint_once(s, c, t.default_duration); break;
      case kCodecIdId:
        if (!t.codec_id) {
          auto v = read_ebml_string(s, c);
          if (!v) return std::unexpected(std::move(v).error());
          t.codec_id = std::move(*v);
        }
        break;
      case kCodecPrivateId:
        if (!t.codec_private) t.codec_private = FrameRange{c.data_start, c.end};
        break;
      case kVideoId: {
        // Pixel sizes come from the first Video element alone; a second one cannot fill in a width
        // or height the first one lacked.
        if (video_seen) break;
        video_seen = true;
        ElementWalk vw{c.data_start, c.end, false, false};
        for (;;) {
          auto v = next_element(vw, s);
          if (!v) return std::unexpected(std::move(v).error());
          // This leaves the inner loop, and the break after the loop then leaves the switch.
          if (!*v) break;
          MatroskaResult<void> vr;
          if ((*v)->id == kPixelWidthId)
            vr = read_uint_once(s, **v, t.pixel_width);
          else if ((*v)->id == kPixelHeightId)
            vr = read_uint_once(s, **v, t.pixel_height);
          if (!vr) return std::unexpected(std::move(vr).error());
        }
        break;
      }
      default: break;
    }
    if (!r) return std::unexpected(std::move(r).error());
  }
}

// Parses the start of a block: a variable-length track number, a two-byte timestamp, a flags byte
// and, with lacing, the frame count and frame sizes. It yields the track, the number of frames and
// the range of the first frame, and reads no frame data.
MatroskaResult<BlockHeader> read_block_header(FactsSource& s, const EbmlElement& block) {
  const std::uint64_t start = block.data_start;
  const std::uint64_t e = block.end;
  const std::string where = std::to_string(start);
  auto too_short = [&] { return matroska_reason("a block at byte " + where + " is too short"); };
  auto not_valid = [&] { return matroska_reason("a block at byte " + where + " is not valid"); };
  auto byte_at = [&](std::uint64_t at) { return s.read_u8(at); };

  if (start >= e) return too_short();
  auto first = byte_at(start);
  if (!first) return matroska_io(std::move(first).error());
  // A zero byte has no marker bit within the eight lengths supported, and would give a length of 9
  // below.
  if (*first == 0) return not_valid();
  // The count of leading zero bits gives the length: 0x81 has none, so m is 1; 0x40 has one, so m
  // is 2.
  const std::uint64_t m = 1 + static_cast<unsigned>(std::countl_zero(*first));
  if (m > e - start) return too_short();
  auto number = s.read_at(start, m);
  if (!number) return matroska_io(std::move(number).error());
  BlockHeader h;
  // The mask drops the marker bit. For the bytes 0x40 0x02, m is 2, the mask is 0x3F, and the
  // number becomes (0 << 8) | 2 = 2. With m at 8 the mask is 0 and the first byte adds nothing.
  h.track_number = (*number)[0] & (0xFFu >> m);
  for (std::uint64_t i = 1; i < m; ++i) h.track_number = (h.track_number << 8) | (*number)[i];

  const std::uint64_t t = start + m;
  // Two timestamp bytes and the flags byte must fit; comparing with what is left avoids an
  // overflow in t + 3.
  if (3 > e - t) return too_short();
  auto flags = byte_at(t + 2);
  if (!flags) return matroska_io(std::move(flags).error());
  // Bits 1 and 2 of the flags select the lacing: 0 is none, 1 is Xiph, 2 is fixed size and 3 is
  // EBML.
  const unsigned lacing = (*flags >> 1) & 3;
  if (lacing == 0) {
    h.first_frame = {t + 3, e};
    return h;
  }
  if (t + 3 >= e) return too_short();
  auto lace_count = byte_at(t + 3);
  if (!lace_count) return matroska_io(std::move(lace_count).error());
  // The stored byte is the number of frames minus one, so 2 means three frames. The last frame's
  // size is not stored, which is why the loops below read n sizes and not n + 1.
  const std::uint64_t n = *lace_count;
  std::uint64_t q = t + 4;
  if (n == 0) {
    h.first_frame = {q, e};
    return h;
  }
  h.frame_count = n + 1;
  std::uint64_t first_size = 0;
  if (lacing == 2) {
    // Fixed lacing stores no sizes, so the rest is split evenly: 300 bytes with n = 2 give 100 for
    // the first frame.
    first_size = (e - q) / (n + 1);
  } else if (lacing == 1) {
    // A Xiph size is a sum of bytes that ends at the first byte below 255, so 255, 255, 10 means
    // 520. The later sizes are stepped over as well, because frame data begins after the last of
    // them.
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t size = 0;
      for (;;) {
        if (q >= e) return too_short();
        auto b = byte_at(q);
        if (!b) return matroska_io(std::move(b).error());
        ++q;
        size += *b;
        if (*b != 255) break;
        if (q >= e) return too_short();
      }
      if (i == 0) first_size = size;
    }
  } else {
    // In EBML lacing the first value is a size and the following ones are differences, so they
    // matter here for their length alone.
    for (std::uint64_t i = 0; i < n; ++i) {
      if (q >= e) return too_short();
      auto v = read_vint(s, q, e);
      if (!v) {
        if (auto* f = std::get_if<VintFailure>(&v.error()))
          return *f == VintFailure::CutShort ? too_short() : not_valid();
        return matroska_io(std::get<FactsIoError>(std::move(v.error())));
      }
      if (i == 0) first_size = v->value;
      q += v->length;
    }
  }
  // Saturates instead of wrapping when a stored size is huge. The range is then cut at the block's
  // end, so an oversized first frame shortens the range and is not an error.
  const std::uint64_t frame_end = first_size > ~std::uint64_t{0} - q ? ~std::uint64_t{0} : q + first_size;
  h.first_frame = {q, std::min(e, frame_end)};
  return h;
}

// Compares whole codec IDs, case included; a track without an ID matches nothing.
bool codec_is(const std::optional<std::string>& id, std::initializer_list<std::string_view> names) {
  if (!id) return false;
  for (std::string_view n : names)
    if (*id == n) return true;
  return false;
}

// Answers in three ways: false for codecs listed as opaque, a probe of the codec data or first
// frame for FFV1 and PNG, and nullopt where nothing decides it. The error side carries I/O
// failures alone.
std::expected<std::optional<bool>, FactsIoError> track_has_alpha(
    FactsSource& s, const TrackEntry& track, const std::optional<FrameRange>& first_frame) {
  const auto& codec = track.codec_id;
  if (codec_is(codec,
               {"V_VP8", "V_VP9", "V_AV1", "V_MPEG1", "V_MPEG2", "V_MJPEG", "V_THEORA", "V_MPEG4/ISO/SP",
                "V_MPEG4/ISO/AP", "V_MPEG4/ISO/ASP", "V_MPEG4/ISO/AVC", "V_MPEGH/ISO/HEVC"}))
    return false;
  if (codec_is(codec, {"V_FFV1"})) {
    // Without a CodecPrivate the record is an empty range, and the first frame is still passed on.
    FrameRange record = track.codec_private.value_or(FrameRange{0, 0});
    return ffv1_has_alpha(s, record, first_frame);
  }
  if (codec_is(codec, {"V_MS/VFW/FOURCC"})) {
    if (!track.codec_private) return std::nullopt;
    const FrameRange cp = *track.codec_private;
    const std::uint64_t size = cp.end - cp.start;
    // The private data must hold a full 40-byte BITMAPINFOHEADER before its fields are used.
    if (size < 40) return std::nullopt;
    auto bih = s.read_at(cp.start, 40);
    if (!bih) return std::unexpected(std::move(bih).error());
    const std::uint8_t* b = bih->data();
    // The header is little-endian, unlike the EBML integers around it, so biSize is put together
    // by hand from offset 0. The four-character codec code sits at offset 16.
    const std::uint32_t bi_size = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) |
                                  (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
    char code[4];
    std::memcpy(code, b + 16, 4);
    if (!std::memcmp(code, "png ", 4) || !std::memcmp(code, "PNG1", 4) || !std::memcmp(code, "MPNG", 4)) {
      if (!first_frame) return std::nullopt;
      FactsReader reader = s.reader(first_frame->start, first_frame->end);
      return png_has_alpha(reader);
    }
    if (!std::memcmp(code, "FFV1", 4)) {
      // ffmpeg counts the configuration record in biSize (and may pad after it), so the record is what
      // biSize adds to the 40 bytes of the header; a biSize of exactly 40 leaves whatever follows.
      FrameRange record{0, 0};
      // With 50 bytes of private data, a biSize of 45 gives bytes 40 to 45, while 60 is capped at
      // 50. A biSize below 40 leaves the record empty.
      if (bi_size > 40)
        record = {cp.start + 40, cp.start + std::min<std::uint64_t>(bi_size, size)};
      else if (bi_size == 40)
        record = {cp.start + 40, cp.end};
      return ffv1_has_alpha(s, record, first_frame);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// An empty optional means the file was readable but has no video track; a malformed structure is
// an error instead.
MatroskaResult<std::optional<VideoFacts>> read_matroska(FactsSource& s) {
  const std::uint64_t total = s.total_len();
  if (total < 4) return matroska_reason("it does not start with an EBML header");
  {
    auto magic = s.read_at(0, 4);
    if (!magic) return matroska_io(std::move(magic).error());
    static constexpr std::uint8_t kMagic[4] = {0x1A, 0x45, 0xDF, 0xA3};
    if (std::memcmp(magic->data(), kMagic, 4) != 0)
      return matroska_reason("it does not start with an EBML header");
  }
  auto ebml = read_element_header(s, 0, total);
  if (!ebml) return std::unexpected(std::move(ebml).error());
  if (!ebml->size_known) return matroska_reason("an element at byte 0 has an unknown size");
  auto ebml_end = element_end(*ebml, total, "the file");
  if (!ebml_end) return std::unexpected(std::move(ebml_end).error());
  {
    ElementWalk walk{ebml->data_start, *ebml_end, false, false};
    for (;;) {
      auto e = next_element(walk, s);
      if (!e) return std::unexpected(std::move(e).error());
      if (!*e) break;
      // The first DocType decides and ends the walk. A header without one is accepted, as the loop
      // then just runs out.
      if ((*e)->id != kDocTypeId) continue;
      auto doc = read_ebml_string(s, **e);
      if (!doc) return std::unexpected(std::move(doc).error());
      if (*doc != "webm" && *doc != "matroska") return matroska_reason("its DocType is not matroska or webm");
      break;
    }
  }

  std::uint64_t seg_start = 0, seg_end = 0;
  // Skips top-level elements before the Segment by jumping to each one's end, which needs a known
  // size. A Segment of unknown size is taken to reach the end of the file.
  for (std::uint64_t p = *ebml_end;;) {
    if (p >= total) return matroska_reason("it has no Segment");
    auto h = read_element_header(s, p, total);
    if (!h) return std::unexpected(std::move(h).error());
    if (h->size_known) {
      auto e = element_end(*h, total, "the file");
      if (!e) return std::unexpected(std::move(e).error());
      if (h->id == kSegmentId) {
        seg_start = h->data_start;
        seg_end = *e;
        break;
      }
      p = *e;
    } else {
      if (h->id != kSegmentId)
        return matroska_reason("an element at byte " + std::to_string(p) + " has an unknown size");
      seg_start = h->data_start;
      seg_end = total;
      break;
    }
  }

  std::optional<double> duration;
  std::optional<std::uint64_t> timestamp_scale;
  std::optional<TrackEntry> video;
  // These flags hold the walk to the first Info and the first Tracks, even if that one lacked the
  // wanted children.
  bool info_seen = false, tracks_seen = false;
  {
    ElementWalk walk{seg_start, seg_end, true, false};
    for (;;) {
      auto e = next_element(walk, s);
      if (!e) return std::unexpected(std::move(e).error());
      if (!*e) break;
      const EbmlElement& el = **e;
      if (el.id == kInfoId && !info_seen) {
        info_seen = true;
        ElementWalk iw{el.data_start, el.end, false, false};
        for (;;) {
          auto c = next_element(iw, s);
          if (!c) return std::unexpected(std::move(c).error());
          if (!*c) break;
          if ((*c)->id == kDurationId && !duration) {
            auto d = read_ebml_float(s, **c);
            if (!d) return std::unexpected(std::move(d).error());
            duration = *d;
          } else if ((*c)->id == kTimestampScaleId && !timestamp_scale) {
            auto v = read_ebml_uint(s, **c);
            if (!v) return std::unexpected(std::move(v).error());
            timestamp_scale = *v;
          }
        }
      } else if (el.id == kTracksId && !tracks_seen) {
        tracks_seen = true;
        ElementWalk tw{el.data_start, el.end, false, false};
        for (;;) {
          auto c = next_element(tw, s);
          if (!c) return std::unexpected(std::move(c).error());
          if (!*c) break;
          if ((*c)->id != kTrackEntryId) continue;
          auto entry = read_track_entry(s, **c);
          if (!entry) return std::unexpected(std::move(entry).error());
          // Track type 1 is video. An entry without a type compares unequal and is passed over.
          if (entry->track_type == 1u) {
            video = std::move(*entry);
            break;
          }
        }
      }
    }
  }
  if (!video) return std::optional<VideoFacts>();
  if (!video->pixel_width || !video->pixel_height)
    return matroska_reason("its video track has no pixel size");
  // The sizes are narrowed to 32 bits further down, so larger values are refused here.
  if (*video->pixel_width >> 32 || *video->pixel_height >> 32)
    return matroska_reason(err_pixel_size_too_large());

  std::uint64_t frames = 0;
  std::optional<FrameRange> first_frame;
  // Reads the header of a block from whichever track, so a malformed audio block fails the file
  // too. Without a track number nothing matches, and the frame count stays 0.
  auto count_block = [&](const EbmlElement& b) -> MatroskaResult<void> {
    auto h = read_block_header(s, b);
    if (!h) return std::unexpected(std::move(h).error());
    if (video->track_number && h->track_number == *video->track_number) {
      // Adds the laced frames of the block, stopping at the largest 64-bit value instead of
      // wrapping.
      frames = frames > ~std::uint64_t{0} - h->frame_count ? ~std::uint64_t{0} : frames + h->frame_count;
      if (!first_frame) first_frame = h->first_frame;
    }
    return {};
  };
  {
    ElementWalk walk{seg_start, seg_end, true, false};
    std::vector<EbmlElement> blocks;
    for (;;) {
      auto e = next_element(walk, s);
      if (!e) return std::unexpected(std::move(e).error());
      if (!*e) break;
      if ((*e)->id != kClusterId) continue;
      ElementWalk cw{(*e)->data_start, (*e)->end, false, false};
      for (;;) {
        auto c = next_element(cw, s);
        if (!c) return std::unexpected(std::move(c).error());
        if (!*c) break;
        if ((*c)->id == kSimpleBlockId) {
          if (auto r = count_block(**c); !r) return std::unexpected(std::move(r).error());
        } else if ((*c)->id == kBlockGroupId) {
          // Every child of the group is walked before any block is read.
          blocks.clear();
          ElementWalk gw{(*c)->data_start, (*c)->end, false, false};
          for (;;) {
            auto g = next_element(gw, s);
            if (!g) return std::unexpected(std::move(g).error());
            if (!*g) break;
            if ((*g)->id == kBlockId) blocks.push_back(**g);
          }
          for (const EbmlElement& b : blocks)
            if (auto r = count_block(b); !r) return std::unexpected(std::move(r).error());
        }
      }
    }
  }

  VideoFacts out;
  out.width = static_cast<std::uint32_t>(*video->pixel_width);
  out.height = static_cast<std::uint32_t>(*video->pixel_height);
  out.frames = frames;
  // A default duration of 0 carries no rate, so fps stays unset.
  if (video->default_duration && *video->default_duration != 0)
    if (auto fps = frame_rate_of_frame_duration(*video->default_duration)) out.fps = round_six_decimals(*fps);
  // 1,000,000 nanoseconds per tick is the format's default TimestampScale when Info has none.
  if (duration) out.duration = segment_duration_seconds(timestamp_scale.value_or(1'000'000), *duration);
  auto alpha = track_has_alpha(s, *video, first_frame);
  if (!alpha) return matroska_io(std::move(alpha).error());
  out.has_alpha = *alpha;
  return out;
}

// Runs a reader over bytes in memory and reduces its error to the message text, so callers cannot
// tell I/O failures from format ones.
std::expected<std::optional<VideoFacts>, std::string> bytes_entry(
    std::span<const std::uint8_t> bytes, FactsResult<std::optional<VideoFacts>> (*reader)(FactsSource&)) {
  FactsSource source = FactsSource::over_bytes(bytes);
  auto r = reader(source);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

}  // namespace

// Reduces 1e9 / d and, if the denominator is still over 1001, finds the closest fraction within
// that limit by continued fractions. For d = 33366667 the convergents reach 30000/1001, about
// 29.97.
std::optional<double> frame_rate_of_frame_duration(std::uint64_t d) {
  if (d == 0) return std::nullopt;
  u128 num = 1'000'000'000;
  u128 den = d;
  {
    std::uint64_t g = std::gcd(std::uint64_t{1'000'000'000}, d);
    num /= g;
    den /= g;
  }
  // Already small enough, so the exact fraction is used: d = 40000000 reduces to 25/1.
  if (den <= 1001) return static_cast<double>(num) / static_cast<double>(den);
  // Convergents of num/den until the denominator would pass 1001.
  u128 p0 = 0, q0 = 1, p1 = 1, q1 = 0;  // p(-2), q(-2), p(-1), q(-1)
  u128 x = num, y = den;
  while (y != 0) {
    u128 a = x / y;
    u128 p2 = a * p1 + p0;
    u128 q2 = a * q1 + q0;
    // The last convergent is num/den itself, whose denominator exceeds 1001 here, so this break
    // ends the loop. The first pass yields q2 = 1, so q1 is nonzero for the division below.
    if (q2 > 1001) break;
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    u128 r = x - a * y;
    x = y;
    y = r;
  }
  // The best fraction is either the last convergent or the furthest step towards the next one that
  // keeps the denominator within 1001; k is the size of that step.
  const u128 k = (1001 - q0) / q1;
  const u128 pa = p0 + k * p1, qa = q0 + k * q1;
  const u128 pb = p1, qb = q1;
  // |pa/qa - num/den| against |pb/qb - num/den|, both scaled by den * qa * qb.
  auto dist = [&](u128 p, u128 q) { return p * den > q * num ? p * den - q * num : q * num - p * den; };
  const u128 da = dist(pa, qa) * qb;
  const u128 db = dist(pb, qb) * qa;
  // On a tie the smaller denominator wins.
  bool pick_a = da < db || (da == db && qa < qb);
  u128 pn = pick_a ? pa : pb, qn = pick_a ? qa : qb;
  // A very long frame duration, such as 3e12 ns, lies closer to 0 than to 1/1001 and gives no
  // rate.
  if (pn == 0) return std::nullopt;
  return static_cast<double>(pn) / static_cast<double>(qn);
}

std::optional<double> segment_duration_seconds(std::uint64_t scale, double d) {
  // The comparison is negated so that zero and negative durations both give no value.
  if (!std::isfinite(d) || !(d > 0) || scale == 0) return std::nullopt;
  // d * scale is in nanoseconds, and the factors turn it into microseconds: 5005 ticks at
  // 1,000,000 give 5,005,000, so the result is 5.005 seconds. The product can overflow to infinity
  // for a finite d, hence the next check.
  const double t = (d * static_cast<double>(scale)) * 1000.0 / 1'000'000.0;
  if (std::isinf(t)) return std::nullopt;
  return round_six_decimals(std::trunc(t) / 1'000'000.0);
}

// I/O errors pass through unchanged, since they say nothing about the kind of file.
FactsResult<std::optional<VideoFacts>> matroska_facts(FactsSource& source) {
  auto r = read_matroska(source);
  if (!r && !r.error().is_io()) r.error().message = "not a Matroska or WebM file (" + r.error().message + ")";
  return r;
}

std::expected<std::optional<VideoFacts>, std::string> matroska_bytes_facts(
    std::span<const std::uint8_t> bytes) {
  return bytes_entry(bytes, matroska_facts);
}

std::expected<std::optional<VideoFacts>, std::string> mp4_bytes_facts(std::span<const std::uint8_t> bytes) {
  return bytes_entry(bytes, mp4_facts);
}

}  // namespace zu::core
