#pragma once
// Display forms the verbs print: JSON on one line in pure ASCII with members sorted, and outside text
// cut to a number of visible characters.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::cli {

std::string display_json(const core::JsonValue& value);

// The text without its control characters (U+0000-U+001F, U+007F-U+009F), cut to `max` of the rest.
std::string sanitize_display_text(std::string_view text, std::size_t max);

}  // namespace zu::cli
