#pragma once
// Text helpers every subsystem uses to word its messages and read text files: Python-style quoting,
// Python literals of JSON values, UTF-8 decoding of file bytes, HTML comment removal.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/error/error_record.hpp"  // io_error_text lives with the error record
#include "core/json/json.hpp"
#include "core/json/utf8.hpp"  // append_utf8, decode_utf8

namespace zu::core {

// The text as a quoted literal, the way Python's repr writes a str.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);
// The value as a Python literal: None, True, 'text', [1, 2.5], {'a': None}.
std::string json_repr(const JsonValue& value);
// Decodes UTF-8 and drops one leading byte-order mark; "<name> is not UTF-8 text" otherwise.
std::expected<std::string, std::string> text_from_bytes(std::string_view bytes, std::string_view name);
// Removes every terminated "<!-- ... -->" and one line feed right after it.
std::string strip_html_comments(std::string_view text);
// "unexpected 'c' at N in 'source'"
std::string unexpected_char(char32_t c, std::size_t position, std::string_view source);
// The part before the first "/" (the whole text when it holds none).
std::string_view first_segment(std::string_view text);
// The first `count` characters (Unicode scalar values, not bytes) of a text; a byte outside any valid
// UTF-8 sequence counts as one character.
std::string clip_text(std::string_view text, std::size_t count);
// The number of characters as clip_text counts them.
std::size_t character_count(std::string_view text);

// Whether the code point is written as an escape by quote.
bool quote_escapes(char32_t c);
// A name or path from outside as a message shows it: unchanged when it is UTF-8 without a character
// `quote` escapes, otherwise quoted as `quote` writes it (bytes that are not UTF-8 replaced), so that
// what a terminal would obey, an escape sequence in a folder's name, shows as text.
std::string quote_if_needed(std::string_view text);
// The text with every control character but line feed and tab, and every byte that is not UTF-8,
// written as quote writes it (\x1b): what is printed then cannot drive a terminal, whatever outside
// text a message holds.
std::string escape_controls(std::string_view text);

}  // namespace zu::core
