/*
 * Checks an FFV1 header probe against headers built in the test itself. A small range encoder
 * writes the parameters up to the transparency flag, encode() wraps them as a configuration record
 * or a keyframe header, and two helpers pass the bytes to the probe. The answer is true, false, or
 * nullopt when the header can't be trusted to give one. The encoder advances its adaptive states
 * through the same tables the probe's library exports, so those tables and the CRC are pinned
 * first by fixed values. The last test reads both kinds of header through a source, including a
 * failed read.
 */
#include "core/facts/ffv1.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zu::core {
namespace {

// FFV1's range encoder, enough to write header parameters for the probe to read back.
class RangeEncoder {
 public:
  // Splits the range in proportion to the state, codes a 1 in the upper part and a 0 in the lower,
  // then moves the state towards the bit just seen. With range 0xFF00 and state 128, range1 is
  // 0x7F80, so a 0 leaves range 0x7F80 and low unchanged.
  void put_bit(std::uint8_t& state, int bit) {
    const int range1 = (range_ * state) >> 8;
    if (!bit) {
      range_ -= range1;
      state = ffv1_zero_state()[state];
    } else {
      low_ += range_ - range1;
      range_ = range1;
      state = ffv1_one_state()[state];
    }
    renorm();
  }
  // Writes a zero flag, the exponent in unary, the bits below the leading one, and then the sign
  // if asked. For 5, e is 2: the bits are 0, then 1 1 0, then 0 1. The caps keep the exponent in
  // states 1 to 10, the sign in 11 to 21 and the mantissa in 22 to 31, so large values share the
  // last state of each group.
  void put_symbol(std::array<std::uint8_t, 32>& state, std::int64_t v, bool is_signed) {
    // Zero has to leave here, because __builtin_clzll is undefined for 0.
    if (v == 0) {
      put_bit(state[0], 1);
      return;
    }
    const std::int64_t a = v < 0 ? -v : v;
    int e = 63 - __builtin_clzll(static_cast<unsigned long long>(a));
    put_bit(state[0], 0);
    for (int i = 0; i < e; ++i) put_bit(state[1 + std::min(i, 9)], 1);
    put_bit(state[1 + std::min(e, 9)], 0);
    for (int i = e - 1; i >= 0; --i) put_bit(state[22 + std::min(i, 9)], static_cast<int>((a >> i) & 1));
    if (is_signed) put_bit(state[11 + std::min(e, 10)], v < 0);
  }
  // Forces two more byte shifts. The first settles the byte still held back or extends its run of
  // 0xFF; after it low_ is at most 0xFF00, so the second writes out whatever is pending. The
  // encoder is not meant to take more bits afterwards.
  std::vector<std::uint8_t> finish() {
    range_ = 0xFF;
    low_ += 0xFF;
    renorm();
    range_ = 0xFF;
    renorm();
    return out_;
  }

 private:
  // Shifts out a byte whenever the range falls below 0x100. A byte is held back until it is known
  // whether a later addition to low_ carries into it.
  void renorm() {
    while (range_ < 0x100) {
      if (outstanding_byte_ < 0) {
        // The first byte has no predecessor to write, which the initial -1 marks.
        outstanding_byte_ = low_ >> 8;
      } else if (low_ <= 0xFF00) {
        out_.push_back(static_cast<std::uint8_t>(outstanding_byte_));
        for (; outstanding_count_; --outstanding_count_) out_.push_back(0xFF);
        outstanding_byte_ = low_ >> 8;
      } else if (low_ >= 0x10000) {
        // A carry has reached the held byte: it goes up by one and the 0xFF bytes waiting behind
        // it wrap to 0x00. With low_ 0x12345 the new held byte is 0x123 - 0x100 = 0x23, and low_
        // becomes 0x4500.
        out_.push_back(static_cast<std::uint8_t>(outstanding_byte_ + 1));
        for (; outstanding_count_; --outstanding_count_) out_.push_back(0x00);
        outstanding_byte_ = (low_ >> 8) - 0x100;
      } else {
        // Here low_ lies between 0xFF01 and 0xFFFF, so the byte is 0xFF but could still overflow.
        // It is only counted until a later byte settles it.
        ++outstanding_count_;
      }
      low_ = (low_ & 0xFF) << 8;
      range_ <<= 8;
    }
  }
  int low_ = 0;
  int range_ = 0xFF00;
  int outstanding_count_ = 0;
  int outstanding_byte_ = -1;
  std::vector<std::uint8_t> out_;
};

struct Header {
  std::int64_t version = 3;
  std::int64_t coder_type = 1;
  int transparency = 1;
  bool keyframe = true;  // first-frame headers only
  bool frame = false;    // a keyframe header rather than a configuration record
  // Number of filler symbols after the flag. They keep the flag well away from the end of the
  // data; 0 puts it right at the end.
  std::size_t padding = 16;
};

std::vector<std::uint8_t> encode(const Header& h) {
  RangeEncoder enc;
  if (h.frame) {
    // The keyframe bit has a state of its own, so it doesn't disturb the array used for the
    // parameters.
    std::uint8_t key = 128;
    enc.put_bit(key, h.keyframe);
  }
  std::array<std::uint8_t, 32> state;
  // 128 of 256 gives both bit values even odds. The one array then serves all the parameters and
  // adapts from each to the next, so their order can't change without changing all later bytes.
  state.fill(128);
  enc.put_symbol(state, h.version, false);
  if (h.version > 2) enc.put_symbol(state, 4, false);  // micro_version
  enc.put_symbol(state, h.coder_type, false);
  // The custom table is 255 signed deltas, here cycling from -3 to 3. The probe has to decode each
  // of them to reach the flag with the right states.
  if (h.coder_type == 2)
    for (int i = 0; i < 255; ++i) enc.put_symbol(state, (i % 7) - 3, true);
  enc.put_symbol(state, 0, false);                     // colorspace_type
  if (h.version > 0) enc.put_symbol(state, 8, false);  // bits_per_raw_sample
  enc.put_bit(state[0], 1);                            // chroma_planes
  // The horizontal and vertical chroma subsampling shifts.
  enc.put_symbol(state, 1, false);
  enc.put_symbol(state, 1, false);
  enc.put_bit(state[0], h.transparency);
  // What follows in a real stream: more parameters, as filler symbols.
  for (std::size_t i = 0; i < h.padding; ++i) enc.put_symbol(state, static_cast<std::int64_t>(i), false);
  std::vector<std::uint8_t> out = enc.finish();
  // Records above version 2 end in a CRC, stored high byte first so that the CRC over the whole
  // record comes out as 0. Frame headers and version 2 records get none.
  if (!h.frame && h.version > 2) {
    std::uint32_t crc = ffv1_crc(0, out);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  }
  return out;
}

std::optional<bool> record_alpha(const std::vector<std::uint8_t>& b) {
  return ffv1_header_alpha(b, std::nullopt);
}
// The size is that of the whole frame and may be larger than b, which holds only the bytes at
// hand.
std::optional<bool> frame_alpha(const std::vector<std::uint8_t>& b, std::uint64_t size) {
  return ffv1_header_alpha({}, Ffv1Frame{b, size});
}

// The two tables mirror each other: zero[i] is 256 - one[256 - i] in the entries checked, such as
// zero[128] = 256 - 134 = 122 and zero[248] = 256 - 20 = 236. States climb no higher than 248 on
// ones and fall no lower than 8 on zeros.
TEST(Ffv1, StateTablesMatchTheirCheckValues) {
  const auto& one = ffv1_one_state();
  const auto& zero = ffv1_zero_state();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(one[i], 0) << i;
  for (int i = 8; i < 16; ++i) EXPECT_EQ(one[i], 20 + (i - 8)) << i;
  EXPECT_EQ(one[128], 134);
  for (int i = 240; i <= 247; ++i) EXPECT_EQ(one[i], i + 1) << i;
  EXPECT_EQ(one[248], 248);
  for (int i = 249; i < 256; ++i) EXPECT_EQ(one[i], 0) << i;
  EXPECT_EQ(zero[8], 8);
  EXPECT_EQ(zero[9], 8);
  EXPECT_EQ(zero[10], 9);
  EXPECT_EQ(zero[128], 122);
  EXPECT_EQ(zero[248], 236);
  EXPECT_EQ(zero[0], 0);
  EXPECT_EQ(zero[255], 0);
}

TEST(Ffv1, CrcIsTheNonReflectedOne) {
  const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(ffv1_crc(0, check), 0x89A1897Fu);
  std::vector<std::uint8_t> data(check, check + 9);
  std::uint32_t crc = ffv1_crc(0, data);
  for (int i = 3; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  EXPECT_EQ(ffv1_crc(0, data), 0u);
  // Feeding one part's CRC in as the seed of the next must equal a single pass, which lets a long
  // record be checked in pieces.
  EXPECT_EQ(ffv1_crc(ffv1_crc(0, std::span(data).first(5)), std::span(data).subspan(5)), 0u);
}

TEST(Ffv1, ConfigurationRecords) {
  struct Case {
    const char* name;
    Header header;
    std::optional<bool> expected;
  } cases[] = {
      {"v3 with transparency", {.version = 3, .transparency = 1}, true},
      {"v3 without", {.version = 3, .transparency = 0}, false},
      {"v2 has no crc", {.version = 2, .transparency = 1}, true},
      {"v2 custom state table", {.version = 2, .coder_type = 2, .transparency = 1}, true},
      {"v3 custom state table", {.version = 3, .coder_type = 2, .transparency = 0}, false},
      {"v1 is not a record version", {.version = 1}, std::nullopt},
      {"v4 neither", {.version = 4}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(record_alpha(encode(c.header)), c.expected) << c.name;

  std::vector<std::uint8_t> flipped = encode({.version = 3});
  // A single changed bit in the middle must be caught by the CRC, whatever the parameters then
  // decode to.
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_EQ(record_alpha(flipped), std::nullopt);
  std::vector<std::uint8_t> v3 = encode({.version = 3});
  EXPECT_EQ(record_alpha(std::vector<std::uint8_t>(v3.begin(), v3.begin() + 3)), std::nullopt);
  // Cut short: the flag is decoded from reads past the data, three times or more.
  std::vector<std::uint8_t> v2 = encode({.version = 2, .padding = 0});
  EXPECT_EQ(record_alpha(std::vector<std::uint8_t>(v2.begin(), v2.begin() + 1)), std::nullopt);
}

TEST(Ffv1, KeyframeHeaders) {
  struct Case {
    const char* name;
    Header header;
    std::optional<bool> expected;
  } cases[] = {
      {"v1 with transparency", {.version = 1, .transparency = 1, .frame = true}, true},
      {"v0 without", {.version = 0, .transparency = 0, .frame = true}, false},
      {"custom state table", {.version = 1, .coder_type = 2, .transparency = 1, .frame = true}, true},
      {"not a keyframe", {.version = 1, .keyframe = false, .frame = true}, std::nullopt},
      {"v2 is not a frame version", {.version = 2, .frame = true}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> b = encode(c.header);
    EXPECT_EQ(frame_alpha(b, b.size()), c.expected) << c.name;
  }
  EXPECT_EQ(frame_alpha({}, 0), std::nullopt);
  // With neither a record nor a frame there is nothing to decode.
  EXPECT_EQ(ffv1_header_alpha({}, std::nullopt), std::nullopt);
  // Bytes the probe was not given count as unknown, even when the frame holds them.
  std::vector<std::uint8_t> b = encode({.version = 1, .frame = true});
  EXPECT_EQ(frame_alpha(std::vector<std::uint8_t>(b.begin(), b.begin() + 2), b.size()), std::nullopt);
}

TEST(Ffv1, TheProbeReadsTheRecordOrTheFirstFrame) {
  // The record says true and the frame false, so the result shows which of the two was read. The
  // ten leading zero bytes make sure that offsets are honoured.
  std::vector<std::uint8_t> record = encode({.version = 3, .transparency = 1});
  std::vector<std::uint8_t> frame = encode({.version = 1, .transparency = 0, .frame = true});
  std::vector<std::uint8_t> file(10, 0);
  file.insert(file.end(), record.begin(), record.end());
  const std::uint64_t frame_at = file.size();
  file.insert(file.end(), frame.begin(), frame.end());
  FactsSource s = FactsSource::over_bytes(file);
  // A FrameRange holds a start and an end offset, not a length.
  FrameRange rec{10, frame_at};
  FrameRange first{frame_at, file.size()};
  EXPECT_EQ(ffv1_has_alpha(s, rec, first).value(), true);
  // An empty range stands for no record, and the probe falls back to the frame.
  EXPECT_EQ(ffv1_has_alpha(s, FrameRange{0, 0}, first).value(), false);
  EXPECT_EQ(ffv1_has_alpha(s, FrameRange{0, 0}, std::nullopt).value(), std::nullopt);
  // A record longer than the window: the head decodes, the CRC covers the whole.
  std::vector<std::uint8_t> big = record;
  // Drops the old 4-byte CRC and adds 100000 zero bytes before a new CRC is appended.
  big.resize(record.size() - 4 + 100000, 0);
  std::uint32_t crc = ffv1_crc(0, big);
  for (int i = 3; i >= 0; --i) big.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  FactsSource bs = FactsSource::over_bytes(big);
  EXPECT_EQ(ffv1_has_alpha(bs, FrameRange{0, big.size()}, std::nullopt).value(), true);
  // Byte 70000 is in the zero filler, far behind the parameters, so only the CRC can reveal the
  // change.
  big[70000] ^= 1;
  FactsSource bad = FactsSource::over_bytes(big);
  EXPECT_EQ(ffv1_has_alpha(bad, FrameRange{0, big.size()}, std::nullopt).value(), std::nullopt);
  // The frame's read fails when the source is shorter than the range claims.
  auto io = ffv1_has_alpha(s, FrameRange{0, 0}, FrameRange{frame_at, file.size() + 10});
  // A failed read is an error, unlike a header that can't be decoded, which is a value holding
  // nullopt.
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().text, "the file got shorter while its facts were read");
}

}  // namespace
}  // namespace zu::core
