#pragma once
// Unicode white space (the White_Space property: the ASCII controls tab to carriage return, the blank,
// U+0085, and the Zs, Zl and Zp characters), and trimming by it.

#include <cstddef>
#include <string_view>

#include "core/json/utf8.hpp"

namespace zu::core {

constexpr bool is_unicode_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the white-space character at i, or 0 when none starts there.
inline std::size_t unicode_space_at(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return is_unicode_space(b) ? 1 : 0;
  // Every non-ASCII space starts with C2, E1, E2 or E3.
  if (b != 0xC2 && (b < 0xE1 || b > 0xE3)) return 0;
  Utf8Step step = decode_utf8(s, i);
  return step.valid && is_unicode_space(step.value) ? step.length : 0;
}

// The text without white space at either end.
inline std::string_view trim_unicode_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = unicode_space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t n = unicode_space_at(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_utf8(s, i).length;
    end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace zu::core
