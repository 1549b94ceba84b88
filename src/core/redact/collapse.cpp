#include "core/redact/collapse.hpp"

#include "core/json/utf8.hpp"
#include "core/text/lossy_utf8.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode_space.hpp"

namespace zu::core {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

std::size_t character_length(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_utf8(s, i).length;
}

std::string collapse_valid(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  std::size_t cut = 0;  // bytes of out holding its first limit - 1 characters, once it has them
  // Appends one character; false once the text holds more than `limit`.
  auto emit = [&](std::string_view piece) {
    if (limit > 0 && count == limit - 1) cut = out.size();
    out.append(piece);
    return ++count <= limit;
  };
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = unicode_space_at(text, i)) {
      pending_blank = !out.empty();
      i += n;
      continue;
    }
    if (pending_blank && !emit(" ")) break;
    pending_blank = false;
    std::size_t n = character_length(text, i);
    if (!emit(text.substr(i, n))) break;
    i += n;
  }
  if (count <= limit) return out;
  out.resize(cut);
  out.append(kEllipsis);
  return out;
}

}  // namespace

std::string collapse_and_truncate(std::string_view text, std::size_t limit) {
  if (!is_utf8(text)) return collapse_valid(lossy_utf8(text), limit);
  return collapse_valid(text, limit);
}

std::string first_characters(std::string_view text, std::size_t limit) {
  if (!is_utf8(text)) return clip_text(lossy_utf8(text), limit);
  return clip_text(text, limit);
}

}  // namespace zu::core
