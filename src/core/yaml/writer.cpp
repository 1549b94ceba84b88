/*
 * Turns a JsonValue into block-style YAML text, or into the error that stopped it. write_yaml
 * hands one output string to a Writer, whose mapping and sequence recurse into non-empty
 * collections and end at leaf, which appends scalars and empty collections inline. Keys and texts
 * share append_text, where needs_quotes chooses between the plain and the double-quoted form.
 * Every step that can fail returns false after storing the error, and callers must stop at once:
 * the output then holds a partial text, which write_yaml drops.
 */
#include "core/yaml/writer.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "core/yaml/scalars.hpp"

namespace zu::core {

namespace {

// The outermost collection has depth 1, so a scalar may have at most this many collections around
// it.
constexpr std::size_t kMaxEnclosingCollections = 512;
// A text that begins with one of these is quoted, even where YAML would allow it plain, as in
// "-a".
constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";

bool escaped_in_quotes(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE ||
         c == 0xFFFF;
}


// ASCII is tested byte by byte and the rest is decoded. Writer checks is_utf8 before a text gets
// this far, so its texts decode whole.
bool holds_unsafe_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    Utf8Step step = decode_utf8(text, i);
    if (escaped_in_quotes(step.value)) return true;
    i += step.length;
  }
  return false;
}

// Unescaped stretches are copied in one piece: `run` marks where the pending stretch begins. For
// a"b the quote at index 1 flushes a, adds the escape and sets `run` to 2; the final append adds
// b.
void append_double_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    char32_t v = c;
    std::size_t length = 1;
    if (c >= 0x80) {
      Utf8Step step = decode_utf8(text, i);
      v = step.value;
      length = step.length;
    }
    const char* escape = nullptr;
    switch (v) {
      case '\b': escape = "\\b"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      default: break;
    }
    // The quote and the backslash are caught only by the switch, since escaped_in_quotes does not
    // list them.
    if (escape || escaped_in_quotes(v)) {
      out.append(text.substr(run, i - run));
      if (escape)
        out.append(escape);
      else
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(v));
      run = i + length;
    }
    i += length;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void append_text(std::string& out, std::string_view text) {
  if (needs_quotes(text))
    append_double_quoted(out, text);
  else
    out.append(text);
}

void append_scalar(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: out.append("null"); return;
    case JsonKind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case JsonKind::Number: {
      // The longest 64-bit integer takes 20 characters with its sign, so to_chars cannot run out
      // of room and its error code is not checked.
      char digits[24];
      if (v.is_u64() && v.as_u64() < (std::uint64_t{1} << 63)) {
        auto r = std::to_chars(digits, digits + sizeof digits, v.as_u64());
        out.append(digits, r.ptr);
      } else if (v.is_i64()) {
        auto r = std::to_chars(digits, digits + sizeof digits, v.as_i64());
        out.append(digits, r.ptr);
      } else {
        out.append(format_number(v.number_as_double()));
      }
      return;
    }
    case JsonKind::Text: append_text(out, v.as_text()); return;
    // The contents are not looked at, so a caller must have ruled out a non-empty list or object,
    // as Writer does before it calls leaf.
    case JsonKind::List: out.append("[]"); return;
    case JsonKind::Object: out.append("{}"); return;
  }
}

bool is_block(const JsonValue& v) {
  return (v.is_list() && !v.as_list().empty()) || (v.is_object() && !v.as_object().empty());
}

// Holds a reference to the caller's string, which must outlive it. One Writer serves one value:
// nothing resets the output or the error.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // A collection's items each end their own line, so only a lone scalar or empty collection needs
  // the line feed added here.
  bool value(const JsonValue& v) {
    if (v.is_list() && !v.as_list().empty()) return sequence(v.as_list(), 0, false, 1);
    if (v.is_object() && !v.as_object().empty()) return mapping(v.as_object(), 0, false, 1);
    if (!leaf(v)) return false;
    out_.push_back('\n');
    return true;
  }

  JsonError error() && { return std::move(error_); }

 private:
  // `depth` counts the collections around the items being written.
  bool mapping(const JsonObject& object, std::size_t indent, bool first_line_started, std::size_t depth) {
    bool first = true;
    for (const auto& [key, item] : object) {
      // The first key gets no indentation when a sequence has already written "- " in front of it.
      // A list holding {a: 1, b: 2} gives "- a: 1", then "  b: 2".
      if (!(first && first_line_started)) out_.append(indent, ' ');
      first = false;
      // The loop's `key` hides the method of that name, hence `this->`.
      if (!this->key(key)) return false;
      out_.push_back(':');
      if (!child(item, indent, depth)) return false;
    }
    return true;
  }

  bool sequence(const JsonList& list, std::size_t indent, bool first_line_started, std::size_t depth) {
    bool first = true;
    for (const auto& item : list) {
      if (!(first && first_line_started)) out_.append(indent, ' ');
      first = false;
      out_.push_back('-');
      out_.push_back(' ');
      if (item.is_list() && !item.as_list().empty()) {
        // A nested list starts on the same line as its dash, so [[1, 2]] gives "- - 1", then "  -
        // 2". The two extra columns match the width of "- ".
        if (!enter(depth) || !sequence(item.as_list(), indent + 2, true, depth + 1)) return false;
      } else if (item.is_object() && !item.as_object().empty()) {
        if (!enter(depth) || !mapping(item.as_object(), indent + 2, true, depth + 1)) return false;
      } else {
        if (!leaf(item)) return false;
        out_.push_back('\n');
      }
    }
    return true;
  }

  // A member's value: block collections start on the next line, two spaces deeper than the key.
  bool child(const JsonValue& item, std::size_t indent, std::size_t depth) {
    if (is_block(item)) {
      out_.push_back('\n');
      if (!enter(depth)) return false;
      if (item.is_list()) return sequence(item.as_list(), indent + 2, false, depth + 1);
      return mapping(item.as_object(), indent + 2, false, depth + 1);
    }
    out_.push_back(' ');
    if (!leaf(item)) return false;
    out_.push_back('\n');
    return true;
  }

  // Asked before each descent, so it also bounds how deep mapping and sequence recurse.
  bool enter(std::size_t depth) {
    if (depth < kMaxEnclosingCollections) return true;
    error_ = {"nested_too_deeply",
              fmt::format("a value inside more than {} collections cannot be written as YAML that loads back",
                          kMaxEnclosingCollections)};
    return false;
  }

  // Scalars and empty collections load at any depth their enclosing collections reached.
  bool leaf(const JsonValue& v) {
    if (v.is_text() && !is_utf8(v.as_text())) return not_utf8();
    append_scalar(out_, v);
    return true;
  }

  bool key(const std::string& key) {
    if (!is_utf8(key)) return not_utf8();
    std::size_t start = out_.size();
    append_text(out_, key);
    // Bytes are never fewer than characters, so a byte count within the limit settles the matter.
    // Otherwise the characters are counted by skipping UTF-8 continuation bytes: 600 two-byte
    // letters are 1200 bytes but 600 characters, and pass. Quotes and escapes count too, because
    // the length is taken from the output.
    std::size_t written = out_.size() - start;
    if (written > kMaxYamlKeyLength) {
      written = 0;
      for (std::size_t i = start; i < out_.size(); ++i)
        if ((static_cast<unsigned char>(out_[i]) & 0xC0) != 0x80) ++written;
    }
    if (written <= kMaxYamlKeyLength) return true;
    error_ = {"key_too_long",
              fmt::format("the key {} is {} characters long as YAML, more than the {} a YAML key may hold",
                          quote(literal_excerpt(key)), written, kMaxYamlKeyLength)};
    return false;
  }

  bool not_utf8() {
    error_ = {"invalid_utf8", "a text that is not UTF-8 cannot be written as YAML"};
    return false;
  }

  std::string& out_;
  JsonError error_;
};

}  // namespace

bool needs_quotes(std::string_view text) {
  // An empty text reads as null and so is not text; the second test keeps front() and back() below
  // from ever seeing one.
  if (!plain_scalar_is_text(text) || text.empty()) return true;
  // YAML 1.1 gives these two a meaning of their own, as the value and merge keys.
  if (text == "=" || text == "<<") return true;
  if (kIndicators.find(text.front()) != std::string_view::npos) return true;
  // Three dots can be read as the end of a document, and leading or trailing spaces of a plain
  // scalar are lost on reading.
  if (text.starts_with("...") || text.front() == ' ') return true;
  if (text.back() == ' ' || text.back() == ':') return true;
  // Inside a plain scalar ": " would start a mapping value and " #" a comment. "a:b" and "a#b"
  // stay plain.
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return true;
  return holds_unsafe_character(text);
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_double_quoted(out, text);
  return out;
}

std::string scalar_text(const JsonValue& value) {
  std::string out;
  append_scalar(out, value);
  return out;
}

std::expected<std::string, JsonError> write_yaml(const JsonValue& value) {
  std::string out;
  Writer writer(out);
  if (!writer.value(value)) return std::unexpected(std::move(writer).error());
  return out;
}

}  // namespace zu::core
