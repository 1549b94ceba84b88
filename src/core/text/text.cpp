/*
 * Words texts and JSON values for messages, and checks, cleans and measures text. Quoting, control
 * escaping and the reading of file bytes share the strict decoder decode_one, while
 * quote_if_needed, clip_text and character_count step with decode_utf8. quote_escapes decides from
 * a sorted range table which code points quoting hides, and json_repr quotes its texts and keys
 * the same way.
 */
#include "core/text/text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/text/lossy_utf8.hpp"

namespace zu::core {
namespace {

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when the bytes there are not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // The lead bytes C0, C1 and F5 to FF fall through to the refusal: they could only start overlong
  // forms or values above U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte does not settle everything: E0 80 80 gives 0, below min, and ED A0 80 gives the
  // surrogate D800. out is set only on success, so callers must not read it when the length is 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Both ends belong to the range.
struct Range {
  char32_t lo, hi;
};

// Format characters, separators, private use and noncharacters above U+009F, sorted. Code points whose
// low 16 bits are FFFE or FFFF are tested apart.
constexpr Range kEscaped[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},     {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},     {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

// Also used for single bytes that are not UTF-8, so a stray byte 0x85 and the character U+0085
// both show as \x85.
void append_escape(std::string& out, char32_t c) {
  if (c <= 0xFF) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c));
  } else if (c <= 0xFFFF) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
  } else {
    fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(c));
  }
}

void write_repr(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: out += "None"; return;
    case JsonKind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case JsonKind::Number: write_canonical(out, v); return;
    case JsonKind::Text: append_quoted(out, v.as_text()); return;
    case JsonKind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        write_repr(out, item);
      }
      out += ']';
      return;
    }
    case JsonKind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, key);
        out += ": ";
        write_repr(out, value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

bool quote_escapes(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0xA0) return false;
  // The mask ignores the lowest bit and the plane, so FFFE, FFFF, 1FFFE, 1FFFF and so on all
  // match.
  if ((c & 0xFFFE) == 0xFFFE) return true;
  // The early exit needs the table sorted: U+00E9 passes the first two ranges and stops at 0600
  // with false.
  for (const auto& r : kEscaped) {
    if (c < r.lo) return false;
    if (c <= r.hi) return true;
  }
  return false;
}

std::string quote_if_needed(std::string_view text) {
  bool plain = is_utf8(text);
  for (std::size_t i = 0; plain && i < text.size();) {
    char32_t c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (c >= 0x80) {
      Utf8Step step = decode_utf8(text, i);
      c = step.value;
      length = step.length;
    }
    // An apostrophe or backslash does not call for quotes here: C:\tmp comes back unchanged.
    plain = !quote_escapes(c) || c == '\'' || c == '\\';
    i += length;
  }
  if (plain) return std::string(text);
  // Replacing bad bytes first makes them show as U+FFFD; quote alone would write them as \x
  // escapes.
  return quote(lossy_utf8(text));
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    // Carriage return is not spared and comes out as \x0d.
    if (byte == '\n' || byte == '\t') {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_one(text, i, cp);
    // Narrower than quote_escapes: a zero-width space (U+200B) passes through unchanged. After a
    // bad byte only that byte is skipped, and the next one is judged afresh.
    if (len == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      append_escape(out, len == 0 ? byte : cp);
      i += len == 0 ? 1 : len;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  const bool has_apostrophe = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's", but a text holding
  // both kinds gets single quotes and escaped apostrophes.
  const char q = has_apostrophe && !has_double ? '"' : '\'';
  out.reserve(out.size() + text.size() + 2);
  out += q;
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain printable ASCII is copied in runs.
    std::size_t run = i;
    while (run < text.size()) {
      const char ch = text[run];
      // Bytes from 0x80 up end the run whether char is signed (below 0x20) or unsigned (above
      // 0x7E).
      if (ch < 0x20 || ch > 0x7E || ch == '\\' || ch == q) break;
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const char ch = text[i];
    if (ch == '\\' || ch == q) {
      out += '\\';
      out += ch;
      ++i;
      continue;
    }
    if (ch == '\t' || ch == '\n' || ch == '\r') {
      out += ch == '\t' ? "\\t" : ch == '\n' ? "\\n" : "\\r";
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_one(text, i, cp);
    if (len == 0) {
      // A byte that is not UTF-8 cannot be shown as itself; show its value.
      append_escape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (quote_escapes(cp)) {
      append_escape(out, cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += q;
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string json_repr(const JsonValue& value) {
  std::string out;
  write_repr(out, value);
  return out;
}

std::expected<std::string, std::string> text_from_bytes(std::string_view bytes, std::string_view name) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_one(bytes, i, cp);
    if (len == 0) return std::unexpected(fmt::format("{} is not UTF-8 text", name));
    i += len;
  }
  // The mark is valid UTF-8 itself, so it passes the check above. Only one is dropped; a second
  // stays in the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return std::string(bytes);
}

std::string strip_html_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const auto open = text.find("<!--");
    if (open == std::string_view::npos) break;
    // Searching after the four opening characters keeps "<!-->" from closing itself.
    const auto close = text.find("-->", open + 4);
    // An unterminated comment stays in the text, opening included, through the final append.
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    std::size_t next = close + 3;
    // A comment on its own line leaves no blank line: "a\n<!-- x -->\nb" becomes "a\nb". A
    // carriage return there stops this, and both line-end characters stay.
    if (next < text.size() && text[next] == '\n') ++next;
    text.remove_prefix(next);
  }
  out.append(text);
  return out;
}

std::string unexpected_char(char32_t c, std::size_t position, std::string_view source) {
  std::string one;
  append_utf8(one, c);
  return fmt::format("unexpected {} at {} in {}", quote(one), position, quote(source));
}

std::string_view first_segment(std::string_view text) { return text.substr(0, text.find('/')); }

// Cuts between characters, so the result may hold more bytes than count: "héllo" cut to 2 is "hé",
// 3 bytes. A count past the end gives the whole text.
std::string clip_text(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n)
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_utf8(text, i).length;
  return std::string(text.substr(0, i));
}

// Must step exactly as clip_text does, so that clipping to this count keeps the whole text.
std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n)
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_utf8(text, i).length;
  return n;
}

}  // namespace zu::core
