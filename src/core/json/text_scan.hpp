#pragma once
// Finds the next byte of a text that JSON must treat specially: a double quote, a backslash or a control
// byte.

#include <bit>
#include <cstdint>
#include <cstring>

namespace zu::core {

// Eight bytes at a time: the subtract-and-mask test marks the first byte below a bound exactly.
inline const char* scan_text_run(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t q = w ^ (ones * '"');
    std::uint64_t b = w ^ (ones * '\\');
    std::uint64_t hits = (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs;
    if (hits) return p + (std::countr_zero(hits) >> 3);
    p += 8;
  }
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++p;
  }
  return p;
}

}  // namespace zu::core
