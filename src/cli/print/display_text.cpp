/*
 * Renders JSON values as one ASCII line and trims outside text for display. The JSON writer
 * recurses through lists and objects, appending to one shared string, and sends both texts and
 * member names through the same escaping. Both halves walk UTF-8 one decoded step at a time but
 * differ on malformed bytes: JSON replaces them, trimming keeps them.
 */
#include "cli/print/display_text.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/json/utf8.hpp"

namespace zu::cli {
namespace {

void write_display_string(std::string& out, std::string_view s) {
  out.push_back('"');
  auto escape = [&](unsigned v) { out += fmt::format("\\u{:04x}", v); };
  for (std::size_t i = 0; i < s.size();) {
    const core::Utf8Step step = core::decode_utf8(s, i);
    i += step.length;
    const char32_t c = step.valid ? step.value : U'\uFFFD';
    switch (c) {
      // `continue` moves on to the next character of the loop, past the range checks below the
      // switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (c > 0xFFFF) {
      const char32_t v = c - 0x10000;
      escape(0xD800 + (v >> 10));
      escape(0xDC00 + (v & 0x3FF));
    } else {
      escape(c);
    }
  }
  out.push_back('"');
}

// Scalars in their canonical text; texts with \" \\ \b \t \n \f \r and \uXXXX (lower-case hex, UTF-16
// halves above U+FFFF) for every other control, U+007F and every non-ASCII character; "[a, b]" and
// {"k": v, ...} with members sorted by their bytes.
void write_display_json(std::string& out, const core::JsonValue& value) {
  if (value.is_text()) {
    write_display_string(out, value.as_text());
  } else if (value.is_list()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value.as_list()) {
      if (!first) out += ", ";
      first = false;
      write_display_json(out, item);
    }
    out.push_back(']');
  } else if (value.is_object()) {
    std::vector<const core::JsonMember*> members;
    members.reserve(value.as_object().size());
    for (const auto& m : value.as_object()) members.push_back(&m);
    // Sorts pointers, so the value keeps its own member order and no member is copied.
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out.push_back('{');
    bool first = true;
    for (const auto* m : members) {
      if (!first) out += ", ";
      first = false;
      write_display_string(out, m->first);
      out += ": ";
      write_display_json(out, m->second);
    }
    out.push_back('}');
  } else {
    core::write_canonical(out, value);
  }
}

}  // namespace

std::string display_json(const core::JsonValue& value) {
  std::string out;
  write_display_json(out, value);
  return out;
}

// The limit counts kept characters, not bytes: "a", tab, "bc" with a limit of 2 gives "ab". A
// multi-byte character is kept or left out whole, and a limit of 0 gives an empty text.
std::string sanitize_display_text(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max;) {
    const core::Utf8Step step = core::decode_utf8(text, i);
    const char32_t c = step.value;
    // A malformed step is never taken for a control character; its bytes pass through unchanged
    // and count as one.
    const bool control = step.valid && (c < 0x20 || (c >= 0x7F && c <= 0x9F));
    if (!control) {
      out.append(text.substr(i, step.length));
      ++kept;
    }
    i += step.length;
  }
  return out;
}

}  // namespace zu::cli
