/*
 * Writes a text between double quotes for messages. Printable ASCII is copied in runs; the
 * character that ends a run gets a short escape from the switch, or is decoded as UTF-8 and
 * written as a hex escape or as itself.
 */
#include "core/text/escaped.hpp"

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"

namespace zu::core {

void append_escaped_quote(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x7F || c == '\\' || c == '"') break;
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    Utf8Step step = decode_utf8(text, i);
    // A byte outside UTF-8 cannot stand for itself; it shows as the replacement character.
    char32_t cp = step.valid ? step.value : char32_t(0xFFFD);
    // U+FFFD is not among the characters quote_escapes names, so a bad byte reaches the last
    // branch.
    if (quote_escapes(cp))
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(cp));
    else if (step.valid)
      out.append(text.substr(i, step.length));
    else
      append_utf8(out, cp);
    // An invalid step moves on by its length too, so that must be at least 1 for the loop to end.
    i += step.length;
  }
  out += '"';
}

std::string escaped_quote(std::string_view text) {
  std::string out;
  append_escaped_quote(out, text);
  return out;
}

}  // namespace zu::core
