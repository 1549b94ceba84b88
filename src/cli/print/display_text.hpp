#pragma once
// Display forms the verbs print: JSON on one line in pure ASCII with members sorted, and outside text
// cut to a number of visible characters.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::cli {

// Scalars in their canonical text; texts with \" \\ \b \t \n \f \r and \uXXXX (lower-case hex, UTF-16
// halves above U+FFFF) for every other control, U+007F and every non-ASCII character; "[a, b]" and
// {"k": v, ...} with members sorted by their bytes.
void write_display_json(std::string& out, const core::JsonValue& value);
std::string display_json(const core::JsonValue& value);

// The text without its control characters (U+0000-U+001F, U+007F-U+009F), cut to `max` of the rest.
std::string sanitize_display_text(std::string_view text, std::size_t max);

}  // namespace zu::cli
