/*
 * Reads the facts of an MP4 file's first video track by walking nested boxes with next_box, which
 * checks a box's size against its parent before handing it out. read_mp4 finds moov, selects the
 * track by its handler, and then gathers sizes, sample tables and movie fragments. SampleDurations
 * is the state shared by the stts table and the trun boxes; both feed it, and the frame rate and
 * sometimes the duration come from it. Fields inside boxes go through box_field, which turns a
 * short box into a format error. Alpha is settled by codec type or by probing the first sample as
 * PNG.
 */
#include "core/facts/mp4.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/facts/frame_rate.hpp"
#include "core/facts/image.hpp"

namespace zu::core {

namespace {

// Declared early because the helpers below walk boxes with it, while its body stands after
// read_mp4.
FactsResult<std::optional<Mp4Box>> next_box(BoxWalk& walk, FactsSource& source);

using Type = std::array<std::uint8_t, 4>;

// Takes an array of 5 so that a literal must have four characters and its terminator, which is
// dropped.
constexpr Type fourcc(const char (&s)[5]) {
  return {static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]), static_cast<std::uint8_t>(s[2]),
          static_cast<std::uint8_t>(s[3])};
}

template <typename T>
using R = FactsResult<T>;

std::unexpected<FactsError> reason(std::string text) {
  return std::unexpected(FactsError::format(std::move(text)));
}
std::unexpected<FactsError> io(FactsIoError e) { return std::unexpected(FactsError::io(std::move(e))); }

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// Bytes as text, each ill-formed sequence shown as U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> b) {
  std::string out;
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint8_t c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    // lo and hi bound the second byte alone. The narrower limits after E0, ED, F0 and F4 shut out
    // overlong forms, surrogates and values above U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    // Stops at the first byte that does not fit, leaving j on it so it can start a sequence of its
    // own.
    while (got < need && j < b.size() && b[j] >= (got == 0 ? lo : 0x80) && b[j] <= (got == 0 ? hi : 0xBF)) {
      ++j;
      ++got;
    }
    if (need != 0 && got == need)
      out.append(reinterpret_cast<const char*>(b.data() + i), j - i);
    else
      out += "\xEF\xBF\xBD";
    // A broken sequence is replaced as one unit: E2 82 41 gives one U+FFFD for the first two
    // bytes, then an A.
    i = (need != 0 && got == need) ? j : std::max(i + 1, j);
  }
  return out;
}

// Sample counts come from the file, so the sum sticks at the maximum instead of wrapping.
std::uint64_t sat_add64(std::uint64_t a, std::uint64_t b) {
  return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

// Offsets are relative to the box body, after its header. The result is a non-owning view of the
// bytes read.
R<std::span<const std::uint8_t>> box_field(FactsSource& s, const Mp4Box& box, std::uint64_t offset,
                                           std::uint64_t length) {
  const std::uint64_t body = box.end - box.body_start;
  // Written as a subtraction so that a large offset plus length cannot wrap past the check.
  if (offset > body || length > body - offset)
    return reason("its " + lossy_utf8(box.box_type) + " box is too short");
  auto v = s.read_at(box.body_start + offset, length);
  if (!v) return io(std::move(v).error());
  return *v;
}
// Reads the first body byte, which in the full boxes it is used on is the version.
R<std::uint8_t> box_u8(FactsSource& s, const Mp4Box& box) {
  auto v = box_field(s, box, 0, 1);
  if (!v) return std::unexpected(std::move(v).error());
  return (*v)[0];
}
R<std::uint32_t> box_u32(FactsSource& s, const Mp4Box& box, std::uint64_t offset) {
  auto v = box_field(s, box, offset, 4);
  if (!v) return std::unexpected(std::move(v).error());
  return be32(v->data());
}
// Offset 8 skips version, flags and entry count, so this is the first entry of a co64 box.
R<std::uint64_t> box_u64(FactsSource& s, const Mp4Box& box) {
  auto v = box_field(s, box, 8, 8);
  if (!v) return std::unexpected(std::move(v).error());
  return be64(v->data());
}

// The first box of each wanted type among the children of [start, end); the whole range is walked,
// so a malformed box anywhere in it is an error.
struct FirstBoxes {
  // There is room for 8 types, and first_children does not check the length of the list it is
  // given; the longest list used here has six.
  std::array<Type, 8> wanted{};
  std::size_t count = 0;
  std::array<std::optional<Mp4Box>, 8> found{};

  // A type that was not found, or was not asked for, gives an empty optional. A
  // default-constructed FirstBoxes therefore answers like a parent without children.
  const std::optional<Mp4Box>& operator[](Type t) const {
    for (std::size_t i = 0; i < count; ++i)
      if (wanted[i] == t) return found[i];
    static const std::optional<Mp4Box> none;
    return none;
  }
};

R<FirstBoxes> first_children(FactsSource& s, std::uint64_t start, std::uint64_t end,
                             std::initializer_list<Type> wanted) {
  FirstBoxes out;
  for (Type w : wanted) out.wanted[out.count++] = w;
  BoxWalk walk{start, end, false, false};
  for (;;) {
    auto box = next_box(walk, s);
    if (!box) return std::unexpected(std::move(box).error());
    if (!*box) return out;
    for (std::size_t i = 0; i < out.count; ++i)
      if (out.wanted[i] == (*box)->box_type && !out.found[i]) out.found[i] = **box;
  }
}

// Walks the whole parent even after a match, so a malformed later sibling still fails.
R<std::optional<Mp4Box>> first_of(FactsSource& s, const Mp4Box& parent, Type t) {
  auto f = first_children(s, parent.body_start, parent.end, {t});
  if (!f) return std::unexpected(std::move(f).error());
  return f->found[0];
}

// The size bytes of a descriptor: a byte with its top bit set is followed by another, at most 4.
std::optional<std::uint64_t> descriptor_size_bytes(std::span<const std::uint8_t> body, std::uint64_t at) {
  std::uint64_t count = 0;
  for (;;) {
    if (at + count >= body.size()) return std::nullopt;
    std::uint8_t b = body[at + count];
    ++count;
    if (!(b & 0x80) || count == 4) return count;
  }
}

struct DescriptorHeader {
  std::uint8_t tag;
  std::uint64_t payload;
};
// payload is the offset just after the tag and size bytes: a tag at 12 with four size bytes puts
// it at 17. The descriptor's stated size is not compared with the body.
std::optional<DescriptorHeader> descriptor_header(std::span<const std::uint8_t> body, std::uint64_t at) {
  if (at >= body.size()) return std::nullopt;
  auto sizes = descriptor_size_bytes(body, at + 1);
  if (!sizes) return std::nullopt;
  return DescriptorHeader{body[at], at + 1 + *sizes};
}

std::optional<std::uint8_t> payload_byte(std::span<const std::uint8_t> body, std::uint64_t at) {
  if (at < body.size()) return body[at];
  return std::nullopt;
}

// Digs the object type out of an esds box: the outer descriptor (tag 3), its optional fields, then
// the decoder configuration (tag 4), whose first payload byte is the answer. Malformed data gives
// nullopt and leaves the codec undecided; an I/O failure is still an error.
R<std::optional<std::uint8_t>> esds_object_type(FactsSource& s, std::uint64_t start, std::uint64_t end) {
  auto boxes = first_children(s, start, end, {fourcc("esds")});
  if (!boxes) {
    if (boxes.error().is_io()) return std::unexpected(std::move(boxes).error());
    return std::nullopt;
  }
  const auto& esds = boxes->found[0];
  if (!esds) return std::nullopt;
  const std::uint64_t len = esds->end - esds->body_start;
  // Four bytes of version and flags plus the tag byte must be present before body[4] is read.
  if (len < 5) return std::nullopt;
  // Every offset the descriptors can reach lies below 300, so a longer body is read only that far.
  const std::uint64_t keep = std::min<std::uint64_t>(len, 512);
  auto view = s.read_at(esds->body_start, keep);
  if (!view) return io(std::move(view).error());
  std::vector<std::uint8_t> copy(view->begin(), view->end());
  std::span<const std::uint8_t> body(copy);
  if (body[4] != 3) return std::nullopt;
  auto s1 = descriptor_size_bytes(body, 5);
  if (!s1) return std::nullopt;
  if (7 + *s1 >= len) return std::nullopt;
  // After the size bytes come a two-byte ID and then the flags, so with four size bytes the flags
  // are at 11 and the optional fields start at 12.
  std::uint8_t flags = body[7 + *s1];
  std::uint64_t next = 8 + *s1;
  if (flags & 0x80) next += 2;
  // The URL is a length byte followed by that many characters, so the length must be read to step
  // over it.
  if (flags & 0x40) {
    if (next >= len) return std::nullopt;
    next += 1 + std::uint64_t{body[next]};
  }
  if (flags & 0x20) next += 2;
  if (next >= len) return std::nullopt;
  auto header = descriptor_header(body, next);
  if (!header) return std::nullopt;
  if (header->tag != 4) return std::nullopt;
  return payload_byte(body, header->payload);
}

// matched tells a fragment of the wanted track that holds no samples from one of another track;
// samples would be 0 in both cases.
struct TrafOutcome {
  bool matched = false;
  std::uint64_t samples = 0;
};

// Counts the samples of one track fragment and adds their durations to the shared list. A fragment
// without a tfhd, or with another track's ID, adds nothing.
R<TrafOutcome> traf_samples(FactsSource& s, const Mp4Box& traf, std::uint32_t track_id,
                            std::uint32_t default_duration, SampleDurations& durations) {
  auto firsts = first_children(s, traf.body_start, traf.end, {fourcc("tfhd")});
  if (!firsts) return std::unexpected(std::move(firsts).error());
  const auto& tfhd = firsts->found[0];
  if (!tfhd) return TrafOutcome{};
  auto flags = box_u32(s, *tfhd, 0);
  if (!flags) return std::unexpected(std::move(flags).error());
  auto id = box_u32(s, *tfhd, 4);
  if (!id) return std::unexpected(std::move(id).error());
  if (*id != track_id) return TrafOutcome{};
  if (*flags & 0x8) {
    // The default duration follows the optional 8-byte data offset and 4-byte description index.
    // With flags 0x0A it is at 8 + 4 = 12. It replaces the default passed in for this fragment
    // alone.
    std::uint64_t at = 8 + ((*flags & 0x1) ? 8 : 0) + ((*flags & 0x2) ? 4 : 0);
    auto dd = box_u32(s, *tfhd, at);
    if (!dd) return std::unexpected(std::move(dd).error());
    default_duration = *dd;
  }
  TrafOutcome out{true, 0};
  BoxWalk walk{traf.body_start, traf.end, false, false};
  for (;;) {
    auto box = next_box(walk, s);
    if (!box) return std::unexpected(std::move(box).error());
    if (!*box) break;
    const Mp4Box& trun = **box;
    if (trun.box_type != fourcc("trun")) continue;
    auto tflags = box_u32(s, trun, 0);
    if (!tflags) return std::unexpected(std::move(tflags).error());
    auto count = box_u32(s, trun, 4);
    if (!count) return std::unexpected(std::move(count).error());
    // The header is followed by one record per sample, with 4 bytes for each field flagged as
    // present. Flags 0x301 give a 12-byte header and 8-byte records, so the record with index 3
    // starts at 36.
    std::uint64_t header = 8 + ((*tflags & 0x1) ? 4 : 0) + ((*tflags & 0x4) ? 4 : 0);
    std::uint64_t record = 0;
    for (std::uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
      if (*tflags & bit) record += 4;
    // Checked before the loop, so a huge count is refused up front if records are present. With no
    // per-sample fields the record is 0 and the count is not limited by the box size.
    if (header + std::uint64_t{*count} * record > trun.end - trun.body_start)
      return reason("its trun box is too short");
    out.samples = sat_add64(out.samples, *count);
    // Duration is the first field of a record, so the start of the record is the address to read.
    // Without it the samples form one run of the default duration.
    if (*tflags & 0x100) {
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto d = box_u32(s, trun, header + i * record);
        if (!d) return std::unexpected(std::move(d).error());
        add_sample_run(durations, 1, *d);
      }
    } else {
      add_sample_run(durations, *count, default_duration);
    }
  }
  return out;
}

// Adds up the edits that show media, converted from the movie's timescale to the track's. nullopt
// means there is no usable edit list, so the caller keeps its own duration.
R<std::optional<u128>> edit_list_duration(FactsSource& s, const std::optional<Mp4Box>& edts,
                                          std::uint32_t media_timescale, const std::optional<Mp4Box>& mvhd) {
  if (!edts || !mvhd) return std::nullopt;
  auto version = box_u8(s, *mvhd);
  if (!version) return std::unexpected(std::move(version).error());
  // Version 1 stores two 8-byte times after the version word, 4 + 16 = 20; version 0 stores two
  // 4-byte ones, 4 + 8 = 12.
  auto movie_ts = box_u32(s, *mvhd, *version == 1 ? 20 : 12);
  if (!movie_ts) return std::unexpected(std::move(movie_ts).error());
  if (*movie_ts == 0) return std::nullopt;
  auto elst = first_of(s, *edts, fourcc("elst"));
  if (!elst) return std::unexpected(std::move(elst).error());
  if (!*elst) return std::nullopt;
  auto ev = box_u8(s, **elst);
  if (!ev) return std::unexpected(std::move(ev).error());
  auto n = box_u32(s, **elst, 4);
  if (!n) return std::unexpected(std::move(n).error());
  const bool v1 = *ev == 1;
  // Entries are 20 or 12 bytes long, but just the segment duration and media time are read, hence
  // 16 or 8 below.
  const std::uint64_t entry = v1 ? 20 : 12;
  u128 sum = 0;
  bool any = false;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto bytes = box_field(s, **elst, 8 + i * entry, v1 ? 16 : 8);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    const std::uint8_t* p = bytes->data();
    std::uint64_t segment = v1 ? be64(p) : be32(p);
    // A media time of -1, with all bits set, marks an empty edit. It shows no media and is left
    // out of the sum.
    bool empty_media = v1 ? be64(p + 8) == ~std::uint64_t{0} : be32(p + 4) == 0xFFFFFFFFu;
    if (segment == 0 || empty_media) continue;
    // Half the divisor is added to round to nearest. A segment of 1001 at 1000 per second becomes
    // (1001 * 30000 + 500) / 1000 = 30030 for a track at 30000.
    u128 add = (u128{segment} * media_timescale + *movie_ts / 2) / *movie_ts;
    sum = sum > ~u128{0} - add ? ~u128{0} : sum + add;
    any = true;
  }
  if (!any) return std::nullopt;
  return sum;
}

// Compares four bytes, so a shorter code needs its trailing space, as in "png ".
bool is_type(const Type& t, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (std::memcmp(t.data(), n, 4) == 0) return true;
  return false;
}

// An empty optional means there is no track with a video handler, while a missing moov, mdhd or
// stsd is an error. Steps that need the track's ID, timescale or tables come after the track is
// chosen.
R<std::optional<VideoFacts>> read_mp4(FactsSource& s) {
  const std::uint64_t total = s.total_len();
  std::optional<Mp4Box> moov;
  // Where the first moof's header starts; the fragments are walked again from there.
  std::optional<std::uint64_t> first_moof;
  {
    BoxWalk top{0, total, true, false};
    for (;;) {
      // Saved before next_box moves the position on, because a box holds its body start but not
      // its header start.
      const std::uint64_t at = top.position;
      auto box = next_box(top, s);
      if (!box) return std::unexpected(std::move(box).error());
      if (!*box) break;
      if (!moov && (*box)->box_type == fourcc("moov")) moov = **box;
      if (!first_moof && (*box)->box_type == fourcc("moof")) first_moof = at;
    }
  }
  if (!moov) return reason("it has no moov box");

  auto moov_firsts = first_children(s, moov->body_start, moov->end, {fourcc("mvhd"), fourcc("mvex")});
  if (!moov_firsts) return std::unexpected(std::move(moov_firsts).error());
  const std::optional<Mp4Box> mvhd = (*moov_firsts)[fourcc("mvhd")];
  const std::optional<Mp4Box> mvex = (*moov_firsts)[fourcc("mvex")];

  // The first trak whose handler is "vide".
  std::optional<FirstBoxes> trak_children;
  std::optional<FirstBoxes> mdia_children;
  {
    BoxWalk walk{moov->body_start, moov->end, false, false};
    // Ends at the first video track, so later trak boxes are not looked at. One without mdia or
    // hdlr is skipped, not refused.
    while (!trak_children) {
      auto box = next_box(walk, s);
      if (!box) return std::unexpected(std::move(box).error());
      if (!*box) break;
      if ((*box)->box_type != fourcc("trak")) continue;
      auto tc = first_children(s, (*box)->body_start, (*box)->end,
                               {fourcc("mdia"), fourcc("tkhd"), fourcc("edts")});
      if (!tc) return std::unexpected(std::move(tc).error());
      const auto& mdia = (*tc)[fourcc("mdia")];
      if (!mdia) continue;
      auto mc =
          first_children(s, mdia->body_start, mdia->end, {fourcc("hdlr"), fourcc("mdhd"), fourcc("minf")});
      if (!mc) return std::unexpected(std::move(mc).error());
      const auto& hdlr = (*mc)[fourcc("hdlr")];
      if (!hdlr) continue;
      // The handler type follows the version word and a four-byte field, which puts it at offset
      // 8.
      auto handler = box_field(s, *hdlr, 8, 4);
      if (!handler) return std::unexpected(std::move(handler).error());
      if (std::memcmp(handler->data(), "vide", 4) != 0) continue;
      trak_children = std::move(*tc);
      mdia_children = std::move(*mc);
    }
  }
  if (!trak_children) return std::optional<VideoFacts>();

  const auto& mdhd = (*mdia_children)[fourcc("mdhd")];
  if (!mdhd) return reason("its video track has no mdhd box");
  auto version = box_u8(s, *mdhd);
  if (!version) return std::unexpected(std::move(version).error());
  std::uint32_t timescale;
  std::uint64_t media_duration;
  bool duration_known;
  // Version 1 has 8-byte times, so the timescale is at 20 and the duration at 24; in version 0
  // they are at 12 and 16.
  if (*version == 1) {
    auto ts = box_u32(s, *mdhd, 20);
    if (!ts) return std::unexpected(std::move(ts).error());
    auto d = box_field(s, *mdhd, 24, 8);
    if (!d) return std::unexpected(std::move(d).error());
    timescale = *ts;
    media_duration = be64(d->data());
    duration_known = media_duration != 0 && media_duration != ~std::uint64_t{0};
  } else {
    auto ts = box_u32(s, *mdhd, 12);
    if (!ts) return std::unexpected(std::move(ts).error());
    auto d = box_u32(s, *mdhd, 16);
    if (!d) return std::unexpected(std::move(d).error());
    timescale = *ts;
    media_duration = *d;
    // Zero and all bits set both count as unknown, and the duration is then taken from the
    // samples.
    duration_known = *d != 0 && *d != 0xFFFFFFFFu;
  }

  // Stays empty if minf or stbl is missing, which surfaces below as a missing stsd.
  FirstBoxes tables;
  if (const auto& minf = (*mdia_children)[fourcc("minf")]) {
    auto stbl = first_of(s, *minf, fourcc("stbl"));
    if (!stbl) return std::unexpected(std::move(stbl).error());
    if (*stbl) {
      auto t = first_children(
          s, (*stbl)->body_start, (*stbl)->end,
          {fourcc("stsd"), fourcc("stts"), fourcc("stsz"), fourcc("stz2"), fourcc("stco"), fourcc("co64")});
      if (!t) return std::unexpected(std::move(t).error());
      tables = std::move(*t);
    }
  }

  const auto& stsd = tables[fourcc("stsd")];
  if (!stsd) return reason("its video track has no stsd box");
  auto entries = box_u32(s, *stsd, 4);
  if (!entries) return std::unexpected(std::move(entries).error());
  if (*entries == 0) return reason("its video track has no sample entry");
  std::optional<Mp4Box> entry;
  {
    // The range starts after the stsd's own 8 bytes; a body shorter than that holds no entry.
    std::uint64_t start = std::min(stsd->body_start + 8, stsd->end);
    BoxWalk walk{start, stsd->end, false, false};
    // Keeps the first sample entry but walks the rest, so a malformed later entry is still an
    // error.
    for (;;) {
      auto box = next_box(walk, s);
      if (!box) return std::unexpected(std::move(box).error());
      if (!*box) break;
      if (!entry) entry = **box;
    }
  }
  if (!entry) return reason("its video track has no sample entry");
  // A visual sample entry has 78 bytes of fixed fields before its child boxes. Width and height
  // are 16-bit values at 24 and 26, within that part.
  if (entry->end - entry->body_start < 78) return reason("its video sample entry is too short");
  auto size_bytes = s.read_at(entry->body_start + 24, 4);
  if (!size_bytes) return io(std::move(size_bytes).error());
  const std::uint32_t width = (std::uint32_t{(*size_bytes)[0]} << 8) | (*size_bytes)[1];
  const std::uint32_t height = (std::uint32_t{(*size_bytes)[2]} << 8) | (*size_bytes)[3];

  // Stays empty, meaning unknown, for sample entry types not listed below and for PNG until the
  // probe succeeds.
  std::optional<bool> has_alpha;
  bool png_test = false;
  const Type& et = entry->box_type;
  if (is_type(et, {"avc1", "avc2", "avc3", "avc4", "hvc1", "hev1", "vp08", "vp09", "av01"})) {
    has_alpha = false;
  } else if (is_type(et, {"mp4v"})) {
    auto oti = esds_object_type(s, entry->body_start + 78, entry->end);
    if (!oti) return std::unexpected(std::move(oti).error());
    if (*oti && is_opaque_video_object_type(**oti))
      has_alpha = false;
    else if (*oti && **oti == 0x6D)
      png_test = true;
  } else if (is_type(et, {"png "})) {
    png_test = true;
  }

  SampleDurations durations;
  if (const auto& stts = tables[fourcc("stts")]) {
    auto n = box_u32(s, *stts, 4);
    if (!n) return std::unexpected(std::move(n).error());
    // Each entry is a sample count and a duration, 8 bytes together, after the 8 bytes of version
    // word and entry count. The count is not trusted: box_field fails at the first entry past the
    // end.
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto pair = box_field(s, *stts, 8 + 8 * i, 8);
      if (!pair) return std::unexpected(std::move(pair).error());
      add_sample_run(durations, be32(pair->data()), be32(pair->data() + 4));
    }
  }

  std::uint64_t frames = 0;
  std::uint32_t uniform_size = 0;
  const auto& stsz = tables[fourcc("stsz")];
  if (stsz) {
    auto count = box_u32(s, *stsz, 8);
    if (!count) return std::unexpected(std::move(count).error());
    // Offset 4 holds a size common to all samples, or 0 when a table of sizes starts at offset 12.
    auto uniform = box_u32(s, *stsz, 4);
    if (!uniform) return std::unexpected(std::move(uniform).error());
    frames = *count;
    uniform_size = *uniform;
  } else if (const auto& stz2 = tables[fourcc("stz2")]) {
    auto count = box_u32(s, *stz2, 8);
    if (!count) return std::unexpected(std::move(count).error());
    frames = *count;
  }
  // Kept apart because fragments raise frames below, while the PNG probe needs a sample described
  // by the moov tables.
  const std::uint64_t table_frames = frames;

  bool fragmented = false;
  if (const auto& tkhd = (*trak_children)[fourcc("tkhd")]) {
    auto tv = box_u8(s, *tkhd);
    if (!tv) return std::unexpected(std::move(tv).error());
    // The track ID follows two times, so its offset depends on their width: 4 + 16 = 20 or 4 + 8 =
    // 12. Without a tkhd there is no ID to match, and fragments are not counted.
    auto track_id = box_u32(s, *tkhd, *tv == 1 ? 20 : 12);
    if (!track_id) return std::unexpected(std::move(track_id).error());
    // Stays 0 if no trex names the track; a fragment's own tfhd or trun can still give durations.
    std::uint32_t default_duration = 0;
    if (mvex) {
      BoxWalk walk{mvex->body_start, mvex->end, false, false};
      for (;;) {
        auto box = next_box(walk, s);
        if (!box) return std::unexpected(std::move(box).error());
        if (!*box) break;
        if ((*box)->box_type != fourcc("trex")) continue;
        auto id = box_u32(s, **box, 4);
        if (!id) return std::unexpected(std::move(id).error());
        if (*id != *track_id) continue;
        auto dd = box_u32(s, **box, 12);
        if (!dd) return std::unexpected(std::move(dd).error());
        default_duration = *dd;
        break;
      }
    }
    // The fragments are the top-level moof boxes, in file order; the first walk found the top level sound.
    BoxWalk top{first_moof.value_or(total), total, true, false};
    // With no moof the walk starts at the end of the file and finishes at once.
    for (;;) {
      auto box = next_box(top, s);
      if (!box) return std::unexpected(std::move(box).error());
      if (!*box) break;
      if ((*box)->box_type != fourcc("moof")) continue;
      BoxWalk walk{(*box)->body_start, (*box)->end, false, false};
      for (;;) {
        auto child = next_box(walk, s);
        if (!child) return std::unexpected(std::move(child).error());
        if (!*child) break;
        if ((*child)->box_type != fourcc("traf")) continue;
        // Adds to the durations already filled from stts, so that table must be read first to keep
        // the samples in order.
        auto got = traf_samples(s, **child, *track_id, default_duration, durations);
        if (!got) return std::unexpected(std::move(got).error());
        frames = sat_add64(frames, got->samples);
        if (got->matched) fragmented = true;
      }
    }
  }

  // The duration in mdhd is not used once a fragment of the track was found; the summed sample
  // durations, which include the fragments, take its place.
  u128 media = duration_known && !fragmented ? u128{media_duration} : durations.total_duration;
  auto edit = edit_list_duration(s, (*trak_children)[fourcc("edts")], timescale, mvhd);
  if (!edit) return std::unexpected(std::move(edit).error());
  // An edit list can shorten the duration but not extend it past the media.
  if (*edit) media = std::min(media, **edit);

  VideoFacts out;
  out.width = width;
  out.height = height;
  out.frames = frames;
  // A timescale of 0 leaves the duration unset instead of dividing by it.
  if (timescale != 0)
    out.duration = round_six_decimals(static_cast<double>(media) / static_cast<double>(timescale));
  out.fps = estimate_frame_rate(durations, timescale);

  // Locates the first sample from its size and the first chunk offset, as the first sample begins
  // the first chunk. Missing or empty offset tables leave the alpha unknown.
  if (png_test && stsz && table_frames != 0) {
    std::optional<std::uint64_t> first_size;
    if (uniform_size != 0) {
      first_size = uniform_size;
    } else {
      auto e = box_u32(s, *stsz, 12);
      if (!e) return std::unexpected(std::move(e).error());
      first_size = *e;
    }
    std::optional<std::uint64_t> offset;
    bool ended = false;
    if (const auto& stco = tables[fourcc("stco")]) {
      auto n = box_u32(s, *stco, 4);
      if (!n) return std::unexpected(std::move(n).error());
      if (*n == 0) {
        ended = true;
      } else {
        auto o = box_u32(s, *stco, 8);
        if (!o) return std::unexpected(std::move(o).error());
        offset = *o;
      }
    } else if (const auto& co64 = tables[fourcc("co64")]) {
      auto n = box_u32(s, *co64, 4);
      if (!n) return std::unexpected(std::move(n).error());
      if (*n == 0) {
        ended = true;
      } else {
        auto o = box_u64(s, *co64);
        if (!o) return std::unexpected(std::move(o).error());
        offset = *o;
      }
    }
    // The first comparison keeps the sum from wrapping, so the second can hold the sample within
    // the file.
    if (!ended && offset && *offset <= ~std::uint64_t{0} - *first_size && *offset + *first_size <= total) {
      FactsReader reader = s.reader(*offset, *offset + *first_size);
      // If the probe gives no result, has_alpha stays empty and the other facts are still
      // returned.
      if (auto alpha = png_has_alpha(reader)) has_alpha = *alpha;
    }
  }
  out.has_alpha = has_alpha;
  return out;
}

// Returns the next box and moves the walk past it, or nullopt at the end of the range. Children
// are reached by a new walk over the body. A failure sets done, so a later call ends quietly.
FactsResult<std::optional<Mp4Box>> next_box(BoxWalk& walk, FactsSource& s) {
  if (walk.done || walk.position >= walk.end) return std::nullopt;
  auto fail = [&](std::string text) -> FactsResult<std::optional<Mp4Box>> {
    walk.done = true;
    return std::unexpected(FactsError::format(std::move(text)));
  };
  const std::uint64_t at = walk.position;
  const std::uint64_t remaining = walk.end - at;
  const std::string where = std::to_string(at);
  if (remaining < 8) return fail("a box header at byte " + where + " is cut short");
  auto head = s.read_at(at, 8);
  if (!head) {
    walk.done = true;
    return std::unexpected(FactsError::io(std::move(head).error()));
  }
  std::uint64_t size = be32(head->data());
  Mp4Box box;
  std::memcpy(box.box_type.data(), head->data() + 4, 4);
  std::uint64_t header = 8;
  // A size of 1 means the real size is in the next 8 bytes, making the header 16 long. A size of 0
  // means the box fills the rest of its range, here also for nested boxes.
  if (size == 1) {
    if (remaining < 16) return fail("a box header at byte " + where + " is cut short");
    auto large = s.read_at(at + 8, 8);
    if (!large) {
      walk.done = true;
      return std::unexpected(FactsError::io(std::move(large).error()));
    }
    size = be64(large->data());
    header = 16;
  } else if (size == 0) {
    size = remaining;
  }
  // A box at least as long as its header keeps the walk advancing and body_start from passing end.
  if (size < header) return fail("a box at byte " + where + " is smaller than its header");
  if (size > remaining)
    return fail("a box at byte " + where + " runs past the end of " +
                (walk.at_top ? "the file" : "its parent box"));
  // Cannot overflow, because size was just held to what remains before walk.end.
  walk.position = at + size;
  box.body_start = at + header;
  box.end = at + size;
  return box;
}

}  // namespace

// Lists the object types for which read_mp4 reports no alpha without a probe. 0x6D is left out
// because it goes to the PNG test.
bool is_opaque_video_object_type(std::uint8_t t) noexcept {
  return t == 0x20 || (t >= 0x60 && t <= 0x65) || t == 0x6A || t == 0x6C;
}

// Prefixes format errors with the kind of file expected; I/O errors keep their own message.
FactsResult<std::optional<VideoFacts>> mp4_facts(FactsSource& source) {
  auto r = read_mp4(source);
  if (!r && !r.error().is_io()) r.error().message = "not an MP4 file (" + r.error().message + ")";
  return r;
}

}  // namespace zu::core
