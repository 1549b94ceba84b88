#pragma once
// The time texts of run records: RFC 3339 in UTC with exactly three fraction digits and "Z".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zu::runtime {

// A wall-clock time to the millisecond, wide enough for every year a record may name.
using WallTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The wall clock now, cut down to the millisecond.
WallTime wall_now();

// "2025-03-04T05:06:07.089Z". Never fails: years outside 0000 to 9999 are clamped to the nearest end
// of that range.
std::string rfc3339_text(WallTime time);
std::string rfc3339_text(std::chrono::system_clock::time_point time);

// An RFC 3339 date-time with any offset ("2024-01-01T02:00:00+02:00", "...Z"), its fraction cut down
// to the millisecond; none for anything else.
std::optional<WallTime> parse_rfc3339(std::string_view text);

}  // namespace zu::runtime
