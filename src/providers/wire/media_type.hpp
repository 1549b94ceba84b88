#pragma once
// Media types from providers: told by a file's first bytes (pictures, and the magic numbers of the
// audio, video and model types providers answer with), a declared one made the program's form (no
// parameters, lower case, common aliases mapped, of the kind the caller expects), and how one enters a
// message.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zu::providers {

// "image/png", "image/jpeg", "image/webp" or "image/gif" by the file's signature; nothing otherwise.
std::optional<std::string_view> sniff_picture_type(std::string_view bytes);

// Whether the bytes carry the magic number of the declared media type (compared exactly); false for a
// media type without one known here.
bool media_type_matches_bytes(std::string_view media_type, std::string_view bytes);

// A character of a media type's type or subtype: [a-z0-9!#$&^_.+-].
constexpr bool media_type_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '#' || c == '$' || c == '&' ||
         c == '^' || c == '_' || c == '.' || c == '+' || c == '-';
}

// `kind` is "image", "audio" or "video". The error is "expected <kind> media type, received <text>"
// with the lower-cased text before aliasing, shown as shown_text shows a provider's text.
std::expected<std::string, std::string> normalize_media_type(std::string_view text, std::string_view kind);

// How a media type, kind or file name that a provider or a stand-in chose enters a message, so no
// control character or unbounded text reaches the events or the terminal: the text itself when it
// matches ^[A-Za-z0-9_.+/-]{1,96}$; otherwise its quoted form cut to 96 characters (with "…" when cut).
std::string shown_text(std::string_view text);

}  // namespace zu::providers
