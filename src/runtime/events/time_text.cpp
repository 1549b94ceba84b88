/*
 * Converts between millisecond wall-clock times and RFC 3339 text. Both directions go through a
 * count of days since 1970 plus the time within the day, using integer arithmetic alone, with no
 * time zone database or locale. Writing clamps the time first so that the fixed-width text fits;
 * parsing checks each field before using it and gives none on the first mismatch.
 */
#include "runtime/events/time_text.hpp"

#include <cstdint>


namespace zu::runtime {

namespace {

using std::chrono::milliseconds;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's civil algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the year's end. For 1970-01-01 that gives y 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down; yoe
  // then stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Undoes days_from_civil. Day 0 becomes 719468, giving era 4, doe 135080, yoe 369, doy 306 and mp
// 10, which is January 1; the last line adds the year back for January and February, making 1970.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr std::int64_t kMsPerDay = 86'400'000;
// The bounds are the first millisecond of year 0 and the last of year 9999, the range whose years
// fit in four digits.
constexpr std::int64_t kEarliestMs = days_from_civil(0, 1, 1) * kMsPerDay;
constexpr std::int64_t kLatestMs = days_from_civil(10000, 1, 1) * kMsPerDay - 1;

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `at`.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// Rounds down rather than toward zero, so a time half a millisecond before 1970 becomes -1 ms and
// not 0.
WallTime to_wall_time(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<milliseconds>(time);
}

}  // namespace

WallTime wall_now() { return to_wall_time(std::chrono::system_clock::now()); }

std::string rfc3339_text(WallTime time) {
  std::int64_t ms = time.time_since_epoch().count();
  if (ms < kEarliestMs) ms = kEarliestMs;
  if (ms > kLatestMs) ms = kLatestMs;
  // Rounds days down for times before 1970, keeping in_day from going negative: -1 ms gives day -1
  // and in_day 86,399,999, written as 1969-12-31T23:59:59.999Z.
  std::int64_t days = ms >= 0 ? ms / kMsPerDay : (ms - (kMsPerDay - 1)) / kMsPerDay;
  std::int64_t in_day = ms - days * kMsPerDay;
  Civil c = civil_from_days(days);
  // "YYYY-MM-DDTHH:MM:SS.mmmZ", written by hand: runs listings write one per run.
  char text[24];
  // Writes the low digits from right to left with leading zeros; a value wider than its field
  // would lose its high digits, which the clamp prevents for the year.
  auto put = [&](std::size_t at, std::int64_t value, std::size_t width) {
    for (std::size_t i = width; i > 0; --i, value /= 10) text[at + i - 1] = static_cast<char>('0' + value % 10);
  };
  put(0, c.year, 4);
  text[4] = '-';
  put(5, c.month, 2);
  text[7] = '-';
  put(8, c.day, 2);
  text[10] = 'T';
  put(11, in_day / 3'600'000, 2);
  text[13] = ':';
  put(14, in_day / 60'000 % 60, 2);
  text[16] = ':';
  put(17, in_day / 1000 % 60, 2);
  text[19] = '.';
  put(20, in_day % 1000, 3);
  text[23] = 'Z';
  return std::string(text, sizeof text);
}

std::string rfc3339_text(std::chrono::system_clock::time_point time) { return rfc3339_text(to_wall_time(time)); }

std::optional<WallTime> parse_rfc3339(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  // The length test must come before the fixed positions are indexed; 19 characters reach through
  // the seconds.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  // The month is checked first because days_in_month uses it as an array index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t first = at;
    std::int64_t scale = 100;
    // The scale runs 100, 10, 1 and then 0, so ".0895" gives 0 + 80 + 9 + 0, which is 89 ms.
    // Digits past the third are still consumed but add nothing.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      millis += scale * (s[at] - '0');
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    unsigned oh, om;
    // A successful read of the hour digits proves only that at + 2 exists, so at + 3 is tested
    // before it is indexed.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (s[at] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // A leap second is held as the last instant of the minute before it.
  if (second == 60) {
    second = 59;
    millis = 999;
  }
  // Local time is ahead of UTC by the offset, so the offset is subtracted: 02:00:00+02:00 becomes
  // 00:00:00 UTC.
  std::int64_t secs = days_from_civil(year, month, day) * 86'400 + hour * 3600 + minute * 60 + second -
                      offset_minutes * 60;
  return WallTime(milliseconds(secs * 1000 + millis));
}

}  // namespace zu::runtime
