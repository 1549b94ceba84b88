#pragma once
// The meaning of a plain (unquoted) YAML scalar: null, boolean, number or text, with every spelling that
// YAML 1.1, YAML 1.2 or another letter case would read differently refused.

#include <cstddef>
#include <expected>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::core {

// The value of a plain scalar, or its refusal (codes "integer_out_of_range", "number_overflow",
// "ambiguous_scalar"). The text is taken whole; nothing is trimmed.
std::expected<JsonValue, JsonError> resolve_plain_scalar(std::string_view text);
// True when resolve_plain_scalar gives back the very same text (no copy is made to find out).
bool plain_scalar_is_text(std::string_view text);

enum class DecimalForm { None, Decimal, LeadingZero };
DecimalForm decimal_form(std::string_view text);
// 0x1F, -0o17, 0b1_0: a sign, 0, a radix letter and at least one digit or underscore.
bool is_radix_integer(std::string_view text);
// 1:30, -190:20:30.5: two or more digit groups joined by colons, an optional fraction.
bool is_sexagesimal(std::string_view text);
// 2024-01-15, or a YAML 1.1 timestamp such as 2024-1-5T9:30:00.5 +02:00.
bool is_date_or_timestamp(std::string_view text);

// Reads one or two ASCII digits at the cursor; fails without moving when there is no digit, or only one
// and `least` is 2.
bool take_timestamp_digits(std::string_view text, std::size_t& cursor, int least);

}  // namespace zu::core
