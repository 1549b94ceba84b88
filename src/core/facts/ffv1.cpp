/*
 * Finds out whether an FFV1 stream carries alpha by decoding just enough of its header with an
 * adaptive range decoder. ffv1_has_alpha reads the configuration record, or the first frame when
 * the record is empty, and ffv1_header_alpha or its own long-record path gets the version and
 * passes on to parameters_alpha. Decoder and state array are shared through these steps: each bit
 * read moves the position and adapts a state, so fields must be read in stream order. None means
 * the answer could not be determined.
 */
#include "core/facts/ffv1.hpp"

#include <algorithm>
#include <vector>

namespace zu::core {

namespace {
std::optional<std::int64_t> read_symbol(RangeDecoder& d, std::array<std::uint8_t, 32>& state, bool is_signed);

int read_bit(RangeDecoder& d, std::uint8_t& state);


// Next state after decoding a one or a zero. A state is the chance of a one in 256ths.
struct StateTables {
  std::array<std::uint8_t, 256> one{};
  std::array<std::uint8_t, 256> zero{};
};

// Each step moves the probability about 5% of the way towards one, in 32-bit fixed point. From 128
// (one half) it reaches 0.525, which rounds to 134, so one[128] is 134 and, by mirroring,
// zero[128] is 122.
StateTables build_tables() {
  StateTables t;
  constexpr std::int64_t one = std::int64_t{1} << 32;
  constexpr std::int64_t factor = 0xCCCCCCC;
  constexpr std::int64_t max_p = 248;
  std::array<std::int64_t, 256> st{};
  std::int64_t p = one / 2;
  std::int64_t last = 0;
  for (int i = 0; i < 128; ++i) {
    std::int64_t p8 = (256 * p + one / 2) >> 32;
    // Forces progress when rounding would leave the state unchanged.
    if (p8 <= last) p8 = last + 1;
    if (last != 0 && last < 256 && p8 <= max_p) st[static_cast<std::size_t>(last)] = p8;
    p += ((one - p) * factor + one / 2) >> 32;
    last = p8;
  }
  // Fills the states the first pass did not land on, stepping once from i/256. The cap keeps 248
  // at 248, so a decoder started at 128 stays within 8 to 248 and never meets the zero entries
  // outside.
  for (std::int64_t i = 8; i <= max_p; ++i) {
    if (st[static_cast<std::size_t>(i)] != 0) continue;
    p = i * (std::int64_t{1} << 24);
    p += ((one - p) * factor + one / 2) >> 32;
    std::int64_t p8 = (256 * p + one / 2) >> 32;
    if (p8 <= i) p8 = i + 1;
    if (p8 > max_p) p8 = max_p;
    st[static_cast<std::size_t>(i)] = p8;
  }
  for (std::size_t i = 0; i < 256; ++i) t.one[i] = static_cast<std::uint8_t>(st[i]);
  // A zero is a one seen from the other side, so its table is the mirror image of the first.
  for (std::size_t i = 1; i <= 254; ++i) t.zero[i] = static_cast<std::uint8_t>(256 - st[256 - i]);
  t.zero[0] = 0;
  t.zero[255] = 0;
  return t;
}

const StateTables& tables() {
  static const StateTables t = build_tables();
  return t;
}

std::array<std::uint32_t, 256> build_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  return table;
}

// Reads the parameters up to the transparency flag. Unwanted fields are still decoded, since
// skipping one would put the decoder out of step.
std::optional<bool> parameters_alpha(RangeDecoder& d, std::array<std::uint8_t, 32>& state,
                                     std::uint64_t version) {
  if (version > 2) {
    // Keeps the decoder out of the last four bytes, which belong to the checksum, without moving
    // the end behind the current position.
    d.end = std::max(d.pos, d.end < 4 ? 0 : d.end - 4);
    if (!read_symbol(d, state, false)) return std::nullopt;  // micro_version
  }
  auto coder_type = read_symbol(d, state, false);
  if (!coder_type) return std::nullopt;
  // Coder type 2 is followed by 255 signed values that have to be consumed.
  if (*coder_type == 2) {
    for (int i = 0; i < 255; ++i)
      if (!read_symbol(d, state, true)) return std::nullopt;
  }
  if (!read_symbol(d, state, false)) return std::nullopt;                 // colorspace_type
  if (version > 0 && !read_symbol(d, state, false)) return std::nullopt;  // bits_per_raw_sample
  read_bit(d, state[0]);                                                  // chroma_planes
  if (!read_symbol(d, state, false)) return std::nullopt;                 // log2_h_chroma_subsample
  if (!read_symbol(d, state, false)) return std::nullopt;                 // log2_v_chroma_subsample
  int transparency = read_bit(d, state[0]);
  // Running out of data does not stop read_bit, so the flag is trusted only after this check: two
  // refills past the end are tolerated, a third or any unbuffered byte is not.
  if (d.overread >= 3 || d.past_buffer) return std::nullopt;
  return transparency == 1;
}

}  // namespace

const std::array<std::uint8_t, 256>& ffv1_one_state() { return tables().one; }
const std::array<std::uint8_t, 256>& ffv1_zero_state() { return tables().zero; }

// There is no final inversion, so passing the previous result as `crc` continues the sum over the
// next chunk.
std::uint32_t ffv1_crc(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  static const std::array<std::uint32_t, 256> table = build_crc_table();
  for (std::uint8_t b : bytes) crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

namespace {
// `buffered` is how many bytes are in memory and `end` the logical length, which may be larger.
// With fewer than two bytes the decoder starts with its overread allowance used up.
RangeDecoder new_range_decoder(const std::uint8_t* data, std::uint64_t buffered, std::uint64_t end) {
  RangeDecoder d;
  d.data = data;
  d.buffered = buffered;
  d.end = end;
  d.one_state = tables().one;
  d.zero_state = tables().zero;
  d.pos = 2;
  d.range = 0xFF00;
  if (buffered < 2 || end < 2) {
    d.low = 0;
    d.overread = 2;
  } else {
    d.low = (std::uint32_t{data[0]} << 8) | data[1];
    // Clamps `low` to the initial range and ends the input here, so later refills count as
    // overread.
    if (data[0] == 0xFF) {
      d.low = 0xFF00;
      d.end = 2;
    }
  }
  return d;
}

int read_bit(RangeDecoder& d, std::uint8_t& s) {
  // Splits the range by the state: with 65280 and state 128 both parts are 32640, and `low` below
  // 32640 decodes as 0.
  const std::uint32_t r1 = (d.range * s) >> 8;
  const std::uint32_t range0 = d.range - r1;
  int bit;
  if (d.low < range0) {
    bit = 0;
    s = d.zero_state[s];
    d.range = range0;
  } else {
    bit = 1;
    d.low -= range0;
    d.range = r1;
    s = d.one_state[s];
  }
  // One byte is enough: with states from 8 to 248 neither part falls below 8, and 8 shifted by 8
  // bits is 2048.
  if (d.range < 256) {
    d.range <<= 8;
    d.low <<= 8;
    if (d.pos < d.end) {
      if (d.pos < d.buffered)
        d.low |= d.data[d.pos];
      else
        d.past_buffer = true;
      d.pos += 1;
    } else {
      d.overread += 1;
    }
  }
  return bit;
}

// A zero flag, a unary exponent e, then e lower bits under an implied leading one: e = 2 with bits
// 0 and 1 gives 1, 2, 5. Flag, exponent, sign and value bits use separate states (0, 1 to 10, 11
// to 21, 22 to 31), which fills the array of 32.
std::optional<std::int64_t> read_symbol(RangeDecoder& d, std::array<std::uint8_t, 32>& state,
                                        bool is_signed) {
  if (read_bit(d, state[0])) return 0;
  int e = 0;
  while (read_bit(d, state[1 + std::min(e, 9)])) {
    ++e;
    // Bounds the loop on bad data and keeps the value below 2^32.
    if (e > 31) return std::nullopt;
  }
  std::int64_t a = 1;
  for (int i = e - 1; i >= 0; --i) a = 2 * a + read_bit(d, state[22 + std::min(i, 9)]);
  if (is_signed && read_bit(d, state[11 + std::min(e, 10)])) return -a;
  return a;
}
}  // namespace

std::optional<bool> ffv1_header_alpha(std::span<const std::uint8_t> extradata,
                                      std::optional<Ffv1Frame> frame) {
  std::array<std::uint8_t, 32> state;
  if (!extradata.empty()) {
    RangeDecoder d = new_range_decoder(extradata.data(), extradata.size(), extradata.size());
    state.fill(128);
    auto version = read_symbol(d, state, false);
    if (!version) return std::nullopt;
    if (*version == 2) return parameters_alpha(d, state, 2);
    if (*version == 3) {
      // The checksum is stored within the record, so a sum over all of it must come to 0.
      if (extradata.size() < 4 || ffv1_crc(0, extradata) != 0) return std::nullopt;
      return parameters_alpha(d, state, 3);
    }
    return std::nullopt;
  }
  if (!frame || frame->size == 0) return std::nullopt;
  RangeDecoder d = new_range_decoder(frame->bytes.data(), frame->bytes.size(), frame->size);
  std::uint8_t keyframe_state = 128;
  // The keyframe bit has its own state; without a keyframe there is no header to read.
  if (read_bit(d, keyframe_state) == 0) return std::nullopt;
  state.fill(128);
  auto version = read_symbol(d, state, false);
  // Only versions 0 and 1 are read from the frame; later ones need the record.
  if (!version || *version >= 2 || *version < 0) return std::nullopt;
  return parameters_alpha(d, state, static_cast<std::uint64_t>(*version));
}

// Both ranges must have `end` at or after `start`, since the sizes are unsigned differences. A
// non-empty record wins over the frame.
std::expected<std::optional<bool>, FactsIoError> ffv1_has_alpha(FactsSource& source, FrameRange record,
                                                                std::optional<FrameRange> first_frame) {
  const std::uint64_t record_size = record.end - record.start;
  if (record_size != 0 || !first_frame) {
    if (record_size == 0) return ffv1_header_alpha({}, std::nullopt);
    // The header parameters sit in the record's first bytes; the rest only counts for the CRC, which
    // is summed in window-sized reads so that a hostile record size costs no memory.
    std::vector<std::uint8_t> head;
    std::uint32_t crc = 0;
    for (std::uint64_t at = record.start; at < record.end;) {
      std::uint64_t n = std::min<std::uint64_t>(record.end - at, FactsSource::kWindow);
      auto bytes = source.read_at(at, n);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      // Only the first window is kept for decoding; later chunks just feed the checksum.
      if (at == record.start) head.assign(bytes->begin(), bytes->end());
      crc = ffv1_crc(crc, *bytes);
      at += n;
    }
    // Here `head` is the entire record, so the common path can check the sum itself.
    if (record_size <= FactsSource::kWindow) return ffv1_header_alpha(head, std::nullopt);
    // A record longer than the window: decode from its head, judge the CRC over the whole.
    RangeDecoder d = new_range_decoder(head.data(), head.size(), record_size);
    std::array<std::uint8_t, 32> state;
    state.fill(128);
    auto version = read_symbol(d, state, false);
    if (!version) return std::nullopt;
    if (*version == 2) return parameters_alpha(d, state, 2);
    // Needing a byte beyond `head` sets past_buffer, which turns the answer into none.
    if (*version == 3 && crc == 0) return parameters_alpha(d, state, 3);
    return std::nullopt;
  }
  const std::uint64_t size = first_frame->end - first_frame->start;
  const std::uint64_t n = std::min<std::uint64_t>(size, FactsSource::kWindow);
  auto bytes = source.read_at(first_frame->start, n);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  std::vector<std::uint8_t> copy(bytes->begin(), bytes->end());
  // The full frame size goes along with the window, so the decoder can tell a byte that was not
  // loaded from the frame's real end.
  return ffv1_header_alpha({}, Ffv1Frame{copy, size});
}

}  // namespace zu::core
