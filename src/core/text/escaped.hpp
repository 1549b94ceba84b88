#pragma once
// The one escaped-quote form of a text in messages: record readers' strings, unknown member names,
// text ids and frame header lines. A double quote, the text with `\\` and `\"` escaped, tab, CR, LF and
// NUL as \t, \r, \n, \0, every character quote_escapes names as \u{hex} (lower case, no leading
// zeros), every other character as itself, and a closing double quote.

#include <string>
#include <string_view>

namespace zu::core {

std::string escaped_quote(std::string_view text);
void append_escaped_quote(std::string& out, std::string_view text);

}  // namespace zu::core
