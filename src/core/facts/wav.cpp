/*
 * Walks the chunks of a RIFF file in order, reading only chunk headers and the body of "fmt ",
 * never the samples. The duration is the byte count in the "data" header divided by the bytes per
 * frame and then by the sample rate, so "fmt " has to come before "data". Content that doesn't fit
 * gives none, while a failed read is passed on as the error.
 */
#include "core/facts/wav.hpp"

#include <algorithm>
#include <cstring>

#include "core/facts/facts.hpp"

namespace zu::core {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

constexpr std::uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

std::expected<std::optional<double>, FactsIoError> wav_duration(FactsSource& source) {
  const std::uint64_t total = source.total_len();
  if (total < 12) return std::nullopt;
  auto head = source.read_at(0, 12);
  if (!head) return std::unexpected(std::move(head).error());
  if (std::memcmp(head->data(), "RIFF", 4) != 0) return std::nullopt;
  const std::uint64_t riff_size = le32(head->data() + 4);
  if (riff_size < 12 || std::memcmp(head->data() + 8, "WAVE", 4) != 0) return std::nullopt;

  bool have_fmt = false;
  std::uint32_t sample_rate = 0;
  std::uint64_t frame_bytes = 0;
  std::uint64_t o = 12;
  for (;;) {
    if (o + 8 > total) return std::nullopt;
    auto chunk = source.read_at(o, 8);
    if (!chunk) return std::unexpected(std::move(chunk).error());
    char id[4];
    std::memcpy(id, chunk->data(), 4);
    const std::uint64_t size = le32(chunk->data() + 4);
    if (std::memcmp(id, "fmt ", 4) == 0) {
      // The body is clipped to the chunk, the RIFF size and the source, so a damaged size can't
      // cause a read past the end. In a larger file, size 16 at offset 12 gives end 36, start 20
      // and n 16.
      const std::uint64_t end = std::min(total, std::min(riff_size, o + size) + 8);
      const std::uint64_t start = std::min(o + 8, end);
      const std::uint64_t n = std::min<std::uint64_t>(end - start, 40);
      if (n < 16) return std::nullopt;
      auto fmt = source.read_at(start, n);
      if (!fmt) return std::unexpected(std::move(fmt).error());
      const std::uint8_t* f = fmt->data();
      const std::uint16_t tag = le16(f);
      if (tag == 0xFFFE) {
        if (n != 40 || std::memcmp(f + 24, kPcmSubFormat, 16) != 0) return std::nullopt;
      } else if (tag != 1) {
        return std::nullopt;
      }
      const std::uint64_t channels = le16(f + 2);
      const std::uint64_t bits = le16(f + 14);
      // Bits round up to whole bytes: 12 bits in 2 channels give (19 >> 3) * 2 = 4. Zero is
      // refused because it is a divisor later.
      frame_bytes = ((bits + 7) >> 3) * channels;
      if (frame_bytes == 0) return std::nullopt;
      sample_rate = le32(f + 4);
      have_fmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!have_fmt || sample_rate == 0) return std::nullopt;
      // An incomplete last frame is dropped. 176400 bytes at 4 per frame and 44100 Hz give 1.0.
      const std::uint64_t frames = size / frame_bytes;
      return round_six_decimals(static_cast<double>(frames) / static_cast<double>(sample_rate));
    }
    // A chunk of odd size is followed by a pad byte: at offset 36, size 5 leads to 50.
    const std::uint64_t next = o + 8 + size + (size & 1);
    if (next > riff_size) return std::nullopt;
    o = next;
  }
}

}  // namespace zu::core
