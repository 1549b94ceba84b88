/*
 * Decodes EBML headers and values from a FactsSource by byte position. A walk over siblings goes
 * through next_element, which reads the header at the walk's position, checks that the element
 * fits, and moves the position behind it, so repeated calls yield the elements in file order. The
 * resulting range is what the string, integer and float readers take. Failures are either a format
 * reason that names a byte position or the source's I/O error; read_vint alone returns a bare
 * failure code, leaving the wording to its caller.
 */
#include "core/facts/ebml.hpp"

#include <bit>
#include <cstring>

namespace zu::core {

namespace {

// Returning std::unexpected rather than a full result lets one helper serve every FactsResult<T>
// here, whatever T is.
std::unexpected<FactsError> ebml_reason(std::string text) {
  return std::unexpected(FactsError::format(std::move(text)));
}
std::unexpected<FactsError> ebml_io(FactsIoError e) { return std::unexpected(FactsError::io(std::move(e))); }

std::string at_byte(std::uint64_t at) { return std::to_string(at); }

// `at` is the element's first byte even when it is the size field that is cut, so the message
// points at the element.
std::string cut_short(std::uint64_t at) {
  return "an element header at byte " + at_byte(at) + " is cut short";
}

// Gives 8 for a zero byte, which would mean a nine-byte number; callers reject such a first byte
// before using the count as a length.
unsigned leading_zeros(std::uint8_t b) { return static_cast<unsigned>(std::countl_zero(b)); }

// The IDs that end a Cluster of unknown size.
bool is_top_level_id(std::uint32_t id) noexcept {
  switch (id) {
    case kEbmlId:
    case kSegmentId:
    case kSeekHeadId:
    case kInfoId:
    case kTracksId:
    case kClusterId:
    case kCuesId:
    case kChaptersId:
    case kTagsId:
    case kAttachmentsId: return true;
    default: return false;
  }
}

}  // namespace

// Reads the ID, then the size, without checking that the data itself fits below `limit`;
// next_element and element_end do that. Each `>= limit` test comes before the matching
// subtraction, so the unsigned differences cannot wrap.
FactsResult<ElementHeader> read_element_header(FactsSource& s, std::uint64_t at, std::uint64_t limit) {
  if (at >= limit) return ebml_reason(cut_short(at));
  auto first = s.read_u8(at);
  if (!first) return ebml_io(std::move(first).error());
  // A first byte up to 0x0F has four or more leading zeros, so the ID would need over four bytes
  // and overflow the 32-bit `id`.
  if (*first <= 0x0F) return ebml_reason("an element ID at byte " + at_byte(at) + " is not valid");
  const std::uint64_t id_len = 1 + leading_zeros(*first);
  if (id_len > limit - at) return ebml_reason(cut_short(at));
  auto id_bytes = s.read_at(at, id_len);
  if (!id_bytes) return ebml_io(std::move(id_bytes).error());
  std::uint32_t id = 0;
  // The length marker bits stay in the ID, which is how the constants are written: 0x1F has three
  // leading zeros, so four bytes are read and give 0x1F43B675 for a Cluster.
  for (std::uint8_t b : *id_bytes) id = (id << 8) | b;

  const std::uint64_t sz = at + id_len;
  if (sz >= limit) return ebml_reason(cut_short(at));
  auto size_first = s.read_u8(sz);
  if (!size_first) return ebml_io(std::move(size_first).error());
  if (*size_first == 0) return ebml_reason("an element size at byte " + at_byte(sz) + " is not valid");
  const unsigned m = 1 + leading_zeros(*size_first);
  if (m > limit - sz) return ebml_reason(cut_short(at));
  auto size_bytes = s.read_at(sz, m);
  if (!size_bytes) return ebml_io(std::move(size_bytes).error());
  // Unlike the ID, the size drops its marker bit. For bytes 0x40 0x02, m is 2, the mask is 0x3F,
  // and the size becomes 2.
  std::uint64_t size = (*size_bytes)[0] & (0xFFu >> m);
  for (unsigned i = 1; i < m; ++i) size = (size << 8) | (*size_bytes)[i];
  // A size whose value bits are all ones means "unknown": a single byte 0xFF gives 127, which
  // equals 2^7 - 1.
  const std::uint64_t all_ones =
      (m == 8) ? ((std::uint64_t{1} << 56) - 1) : ((std::uint64_t{1} << (7 * m)) - 1);
  ElementHeader h;
  h.size_known = size != all_ones;
  h.size = size;
  h.offset = at;
  h.data_start = sz + m;
  h.id = id;
  return h;
}

// Does not look at size_known: for an unknown size h.size holds the all-ones value, so callers
// must rule that case out first.
FactsResult<std::uint64_t> element_end(const ElementHeader& h, std::uint64_t limit,
                                       std::string_view limit_name) {
  // Comparing with the room left, instead of adding first, keeps a huge size from overflowing.
  if (h.data_start > limit || h.size > limit - h.data_start)
    return ebml_reason("an element at byte " + at_byte(h.offset) + " runs past the end of " +
                       std::string(limit_name));
  return h.data_start + h.size;
}

// Returns none at the end of the range. After an error the walk is marked done, so a further call
// also returns none instead of reading the same bad header again.
FactsResult<std::optional<EbmlElement>> next_element(ElementWalk& w, FactsSource& s) {
  if (w.done || w.pos >= w.end) return std::nullopt;
  auto fail = [&](FactsError e) -> FactsResult<std::optional<EbmlElement>> {
    w.done = true;
    return std::unexpected(std::move(e));
  };
  auto header = read_element_header(s, w.pos, w.end);
  if (!header) return fail(std::move(header).error());
  const ElementHeader& h = *header;
  if (h.size_known) {
    if (h.size > w.end - h.data_start)
      return fail(
          FactsError::format("an element at byte " + at_byte(h.offset) + " runs past the end of its parent"));
    w.pos = h.data_start + h.size;
    return EbmlElement{h.data_start, h.data_start + h.size, h.id};
  }
  if (!w.allow_unknown_cluster || h.id != kClusterId)
    return fail(FactsError::format("an element at byte " + at_byte(h.offset) + " has an unknown size"));
  // A Cluster of unknown size ends where the next top-level element starts, or at the range's end.
  std::uint64_t p = h.data_start;
  // Hops from child to child by their headers alone. On a top-level ID `p` stays at that header,
  // so the next call returns that element.
  while (p < w.end) {
    auto child = read_element_header(s, p, w.end);
    if (!child) return fail(std::move(child).error());
    if (is_top_level_id(child->id)) break;
    // Tested after the top-level check, so a following Cluster that also has an unknown size ends
    // this one instead of failing the walk.
    if (!child->size_known)
      return fail(FactsError::format("an element at byte " + at_byte(p) + " has an unknown size"));
    if (child->size > w.end - child->data_start)
      return fail(
          FactsError::format("an element at byte " + at_byte(p) + " runs past the end of its parent"));
    p = child->data_start + child->size;
  }
  if (p > w.end) p = w.end;
  w.pos = std::max(p, h.data_start);
  return EbmlElement{h.data_start, std::max(p, h.data_start), kClusterId};
}

// Reads the whole element in window-sized steps although only the first 64 bytes are kept, so a
// read error further on still fails the call.
FactsResult<std::string> read_ebml_string(FactsSource& s, const EbmlElement& e) {
  std::string kept;
  std::uint64_t at = e.data_start;
  while (at < e.end) {
    const std::uint64_t n = std::min<std::uint64_t>(e.end - at, FactsSource::kWindow);
    auto bytes = s.read_at(at, n);
    if (!bytes) return ebml_io(std::move(bytes).error());
    if (kept.size() < 64) {
      std::size_t take = std::min<std::size_t>(64 - kept.size(), bytes->size());
      kept.append(reinterpret_cast<const char*>(bytes->data()), take);
    }
    at += n;
  }
  while (!kept.empty() && kept.back() == '\0') kept.pop_back();
  return kept;
}

// Big-endian: bytes 0x01 0x00 give 256. An empty element counts as 0.
FactsResult<std::uint64_t> read_ebml_uint(FactsSource& s, const EbmlElement& e) {
  const std::uint64_t size = e.end - e.data_start;
  if (size > 8) return ebml_reason("an integer at byte " + at_byte(e.data_start) + " is longer than 8 bytes");
  if (size == 0) return 0;
  auto bytes = s.read_at(e.data_start, size);
  if (!bytes) return ebml_io(std::move(bytes).error());
  std::uint64_t v = 0;
  for (std::uint8_t b : *bytes) v = (v << 8) | b;
  return v;
}

FactsResult<double> read_ebml_float(FactsSource& s, const EbmlElement& e) {
  const std::uint64_t size = e.end - e.data_start;
  if (size != 0 && size != 4 && size != 8)
    return ebml_reason("a float at byte " + at_byte(e.data_start) + " is " + std::to_string(size) +
                       " bytes long");
  if (size == 0) return 0.0;
  auto bytes = s.read_at(e.data_start, size);
  if (!bytes) return ebml_io(std::move(bytes).error());
  std::uint64_t v = 0;
  for (std::uint8_t b : *bytes) v = (v << 8) | b;
  // Four bytes are a single-precision value and must be reinterpreted as float before widening:
  // 0x3F800000 gives 1.0.
  if (size == 4) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
  return std::bit_cast<double>(v);
}

// Decodes like an element size, but an all-ones value is returned as a plain number. Byte 0x81
// gives value 1 with length 1; the length tells the caller where the following data starts.
std::expected<Vint, std::variant<VintFailure, FactsIoError>> read_vint(FactsSource& s, std::uint64_t at,
                                                                       std::uint64_t limit) {
  using Fail = std::variant<VintFailure, FactsIoError>;
  if (at >= limit) return std::unexpected(Fail(VintFailure::CutShort));
  auto first = s.read_u8(at);
  if (!first) return std::unexpected(Fail(std::move(first).error()));
  if (*first == 0) return std::unexpected(Fail(VintFailure::NotValid));
  const unsigned m = 1 + leading_zeros(*first);
  if (m > limit - at) return std::unexpected(Fail(VintFailure::CutShort));
  auto bytes = s.read_at(at, m);
  if (!bytes) return std::unexpected(Fail(std::move(bytes).error()));
  std::uint64_t v = (*bytes)[0] & (0xFFu >> m);
  for (unsigned i = 1; i < m; ++i) v = (v << 8) | (*bytes)[i];
  return Vint{v, m};
}

}  // namespace zu::core
