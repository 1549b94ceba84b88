#include "core/redact/collapse.hpp"

#include "core/json/utf8.hpp"
#include "core/text/lossy_utf8.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode_space.hpp"

namespace zu::core {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A control character that is not white space, such as ESC: outside text must not steer a terminal.
bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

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
    Utf8Step step = decode_utf8(text, i);
    if (!emit(is_control_character(step.value) ? kReplacement : text.substr(i, step.length))) break;
    i += step.length;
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
