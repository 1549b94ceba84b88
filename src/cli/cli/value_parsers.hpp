#pragma once
// The program's own readers of the few option values that are numbers. Decimal only: no octal, hex or
// wrapped negatives. The error is the clause the parser prints after the option and the value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zu::cli {

// A positive whole number followed by "s", "m" or "h", in seconds.
std::expected<std::uint64_t, std::string> parse_timeout(std::string_view value);
// An optional "+" and one or more ASCII digits; no range beyond the size type.
std::expected<std::size_t, std::string> parse_count(std::string_view value);
// A decimal integer from 0 to 65535, with an optional "+".
std::expected<std::uint16_t, std::string> parse_port(std::string_view value);

// Whether the text (a value that begins with "-", less that "-") reads as a decimal number.
bool is_unsigned_decimal_number(std::string_view text);

inline constexpr std::string_view kTimeoutMessage = "timeout uses a positive integer followed by s, m or h";

}  // namespace zu::cli
