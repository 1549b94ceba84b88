#pragma once
// Amounts that providers report as decimal text or JSON numbers, read exactly into a count of units,
// rounded up (so any positive amount is at least one unit), never through floating point.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::providers {

// The text (white space around it allowed) as a count of 1/scale units, rounded up; nothing for a text
// that is no decimal number, a negative amount, a scale below 1, more than 30 significant digits, or
// a count beyond 64 bits. Zero is zero whatever its sign and exponent.
std::optional<std::int64_t> parse_decimal_amount(std::string_view text, std::int64_t scale);

// A JSON number in millionths, read from its shortest decimal text; nothing for any other value.
std::optional<std::int64_t> json_number_amount(const core::JsonValue& value);

}  // namespace zu::providers
