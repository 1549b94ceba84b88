#pragma once
// The retry delay a provider asks for: Retry-After-Ms, else Retry-After as seconds or an HTTP date.
// Every adapter shares this one reader; how a message quotes the header is its status policy's.

#include <chrono>
#include <optional>
#include <string_view>

#include "providers/transport/http_request.hpp"

namespace zu::providers {

// 1 to 12 ASCII digits, optionally "." and 0 to 9 more, after trimming ("1." counts, ".5" does not).
bool retry_after_number(std::string_view text);
// Seconds (not negative) to the nearest nanosecond, capped at one day.
std::chrono::nanoseconds delay_from_seconds(double seconds);
// The IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" as a time, or none.
std::optional<std::chrono::sys_seconds> parse_imf_fixdate(std::string_view text);
// The delay the headers ask for, counted from `now` for a date (zero for a date not in the future).
std::optional<std::chrono::nanoseconds> parse_http_date(const HttpHeaders& headers,
                                                        std::chrono::system_clock::time_point now);

}  // namespace zu::providers
