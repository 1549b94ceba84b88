#pragma once
// Text made valid UTF-8: each maximal ill-formed part of a sequence becomes one U+FFFD, the way the
// WHATWG decoder and most languages' lossy conversions do it.

#include <string>
#include <string_view>

namespace zu::core {

// Appends the text, each ill-formed part replaced.
void append_lossy_utf8(std::string& out, std::string_view text);
std::string lossy_utf8(std::string_view text);

}  // namespace zu::core
