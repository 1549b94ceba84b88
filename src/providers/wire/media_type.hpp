#pragma once
// A provider's declared media type made the program's form: no parameters, lower case, common aliases
// mapped, and of the kind the caller expects.

#include <expected>
#include <string>
#include <string_view>

namespace zu::providers {

// `kind` is "image", "audio" or "video". The error is "expected <kind> media type, received <text>"
// with the lower-cased text before aliasing, shown as shown_text shows a provider's text.
std::expected<std::string, std::string> normalize_media_type(std::string_view text, std::string_view kind);

}  // namespace zu::providers
