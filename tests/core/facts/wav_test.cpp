/*
 * Builds small WAV files in memory and checks the duration worked out from their headers. chunk,
 * fmt and extensible make the parts, riff wraps them, and duration_of passes the bytes through a
 * FactsSource to wav_duration. A result without a value means the file yields no duration, which
 * is kept apart from a read error. The last test goes through a file on disk and file_facts
 * instead.
 */
#include "core/facts/wav.hpp"

#include <gtest/gtest.h>

#include "core/facts/facts.hpp"
#include "test_bytes.hpp"

namespace zu::core {
namespace {

using namespace test;
using namespace std::literals;

Bytes chunk(std::string_view id, const Bytes& body) {
  Bytes out = cat({text(id), le(body.size(), 4), body});
  // An odd body is followed by a pad byte that the size field does not count.
  if (body.size() & 1) out.push_back(0);
  return out;
}
// The byte rate and frame size fields divide by 8 rounding down. At 12 bits mono the frame size
// field says 1, yet the case below expects 2 bytes per sample, so the duration cannot rest on that
// field.
Bytes fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  return cat({le(tag, 2), le(channels, 2), le(rate, 4), le(rate * channels * bits / 8, 4),
              le(channels * bits / 8, 2), le(bits, 2)});
}
// The 22 is the length of what follows it: 2 + 4 + 16 bytes. sub_first tells the formats apart, 1
// in the PCM case and 3 in the float case.
Bytes extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint8_t sub_first) {
  return cat({fmt(0xFFFE, channels, rate, bits), le(22, 2), le(bits, 2), le(3, 4),
              Bytes{sub_first, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}});
}
// The default size is the 4 bytes of the form name plus the chunks. Passing a size lets a case
// declare one that does not match.
Bytes riff(const Bytes& chunks, std::optional<std::uint32_t> size = std::nullopt) {
  return cat({text("RIFF"), le(size.value_or(4 + chunks.size()), 4), text("WAVE"), chunks});
}

std::optional<double> duration_of(const Bytes& b) {
  FactsSource s = FactsSource::over_bytes(b);
  auto r = wav_duration(s);
  // Having no duration is a valid answer here, but a read error fails the test.
  EXPECT_TRUE(r.has_value());
  return r.value_or(std::nullopt);
}

TEST(WavDuration, Variants) {
  Bytes cd = fmt(1, 2, 44100, 16);
  // Expected values are whole frames divided by the rate: 176400 bytes at 4 per frame are 44100
  // frames, 1.0 second. Three bytes make no whole frame and give 0.0, not an absent value. Ten
  // frames at rate 3 give 3.333333, so the result is rounded to six decimals.
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<double> expected;
  } cases[] = {
      {"cd audio", riff(cat({chunk("fmt ", cd), chunk("data", zeros(176400))})), 1.0},
      {"24 bits", riff(cat({chunk("fmt ", fmt(1, 2, 44100, 24)), chunk("data", zeros(264600))})), 1.0},
      {"12 bits make 2 bytes", riff(cat({chunk("fmt ", fmt(1, 1, 1000, 12)), chunk("data", zeros(1000))})),
       0.5},
      {"8 kHz mono", riff(cat({chunk("fmt ", fmt(1, 1, 8000, 8)), chunk("data", zeros(1000))})), 0.125},
      {"ten frames at 3 per second", riff(cat({chunk("fmt ", fmt(1, 1, 3, 8)), chunk("data", zeros(10))})),
       3.333333},
      {"odd chunk skipped with its pad",
       riff(cat({chunk("fmt ", cd), chunk("LIST", zeros(3)), chunk("data", zeros(17640))})), 0.1},
      {"less than a frame", riff(cat({chunk("fmt ", cd), chunk("data", zeros(3))})), 0.0},
      {"extensible pcm", riff(cat({chunk("fmt ", extensible(2, 44100, 16, 1)), chunk("data", zeros(17640))})),
       0.1},
      {"extensible float",
       riff(cat({chunk("fmt ", extensible(2, 44100, 32, 3)), chunk("data", zeros(17640))})), std::nullopt},
      {"ieee float", riff(cat({chunk("fmt ", fmt(3, 2, 44100, 32)), chunk("data", zeros(100))})),
       std::nullopt},
      {"old fmt of 14 bytes",
       riff(cat({chunk("fmt ", Bytes(cd.begin(), cd.begin() + 14)), chunk("data", zeros(4))})), std::nullopt},
      {"data before fmt", riff(cat({chunk("data", zeros(4)), chunk("fmt ", cd)})), std::nullopt},
      {"no channels", riff(cat({chunk("fmt ", fmt(1, 0, 44100, 16)), chunk("data", zeros(4))})),
       std::nullopt},
      {"rate 0", riff(cat({chunk("fmt ", fmt(1, 1, 0, 16)), chunk("data", zeros(4))})), std::nullopt},
      {"riff size below 12", riff(cat({chunk("fmt ", cd), chunk("data", zeros(4))}), 11), std::nullopt},
      {"other form", cat({text("RIFF"), le(4, 4), text("AVI ")}), std::nullopt},
      {"big-endian RIFX", cat({text("RIFX"), be(40, 4), text("WAVE"), chunk("fmt ", cd)}), std::nullopt},
      {"eleven bytes", text("RIFF\0\0\0\0WAV"sv), std::nullopt},
      {"walk leaves the riff", riff(chunk("fmt ", cd), 4 + 24), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(duration_of(c.bytes), c.expected) << c.name;

  // A truncated file: the data chunk's declared size counts.
  Bytes full = riff(cat({chunk("fmt ", cd), chunk("data", zeros(176400))}));
  // The headers take 12 + 24 + 8 = 44 bytes, so 56 of the 176400 data bytes remain, and the answer
  // must still be 1.0.
  Bytes cut(full.begin(), full.begin() + 100);
  EXPECT_EQ(duration_of(cut), 1.0);
}

TEST(WavDuration, FileFactsAddTheDuration) {
  Bytes tone = read_fixture("tone.wav");
  TempFile f(tone);
  auto facts = file_facts(*OpenFile::open_read(f.path()), "audio/wav");
  ASSERT_TRUE(facts.has_value()) << facts.error().message;
  EXPECT_EQ(facts->at("duration"), JsonValue::float_unchecked(0.5));
  // The same bytes under a different type string, which must yield exactly two facts.
  auto other = file_facts(*OpenFile::open_read(f.path()), "audio/wave");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->size(), 2u);
}

}  // namespace
}  // namespace zu::core
