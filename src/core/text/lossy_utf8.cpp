#include "core/text/lossy_utf8.hpp"

#include "core/json/utf8.hpp"

namespace zu::core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The bytes at i that form the longest start of a well-formed sequence (at least 1). Only called where
// the sequence at i is ill-formed.
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  return k;
}

}  // namespace

void append_lossy_utf8(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the well-formed stretch not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Step step = decode_utf8(text, i);
    if (step.valid) {
      i += step.length;
      continue;
    }
    out.append(text.substr(run, i - run));
    out.append(kReplacement);
    i += ill_formed_length(text, i);
    run = i;
  }
  out.append(text.substr(run));
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lossy_utf8(out, text);
  return out;
}

}  // namespace zu::core
