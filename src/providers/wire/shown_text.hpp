#pragma once
// How a media type, kind or file name that a provider or a stand-in chose enters a message: as it is
// when it is a short plain token, else quoted with escapes and cut, so no control character or
// unbounded text reaches the events or the terminal.

#include <string>
#include <string_view>

namespace zu::providers {

// The text itself when it matches ^[A-Za-z0-9_.+/-]{1,96}$; otherwise its quoted form cut to 96
// characters (with "…" when cut).
std::string shown_text(std::string_view text);

}  // namespace zu::providers
