#pragma once
// A provider's declared media type made the program's form: no parameters, lower case, common aliases
// mapped, and of the kind the caller expects.

#include <expected>
#include <string>
#include <string_view>

namespace zu::providers {

// A character of a media type's type or subtype: [a-z0-9!#$&^_.+-].
constexpr bool media_type_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '#' || c == '$' || c == '&' ||
         c == '^' || c == '_' || c == '.' || c == '+' || c == '-';
}

// `kind` is "image", "audio" or "video". The error is "expected <kind> media type, received <text>"
// with the lower-cased text before aliasing, shown as shown_text shows a provider's text.
std::expected<std::string, std::string> normalize_media_type(std::string_view text, std::string_view kind);

}  // namespace zu::providers
