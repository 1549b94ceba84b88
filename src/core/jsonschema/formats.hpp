#pragma once
// The `format` checks the validator asserts when asked: dates and times (RFC 3339), durations, e-mail
// addresses, host names, IP addresses, URIs and IRIs, UUIDs, ECMA-262 patterns and JSON Pointers.

#include <string_view>

namespace zu::core {

// Whether the text is valid for the format; true for a format this module does not check.
bool check_format(std::string_view format, std::string_view text);

}  // namespace zu::core
