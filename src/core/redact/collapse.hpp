#pragma once
// One-line excerpts of outside text, cut by characters (Unicode scalar values), never inside one.

#include <cstddef>
#include <string>
#include <string_view>

namespace zu::core {

// The text with its white-space runs (Unicode white space, line breaks included) made one blank and
// none at either end, and every other control character (ESC and the like) U+FFFD; when that has more
// than `limit` characters, its first limit - 1 characters and "…". Ill-formed UTF-8 counts as U+FFFD,
// so the result is always valid UTF-8.
std::string collapse_and_truncate(std::string_view text, std::size_t limit);

// The first `limit` characters of the text, with no mark of the cut (ill-formed UTF-8 as above).
std::string first_characters(std::string_view text, std::size_t limit);

}  // namespace zu::core
