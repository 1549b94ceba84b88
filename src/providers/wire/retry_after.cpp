/*
 * Reads how long a provider asks the caller to wait and gives it as a delay from zero to one day.
 * parse_http_date drives the rest: it tries the millisecond header, then the plain header as
 * seconds, then as a date. Numbers pass a strict textual check before conversion, and dates are
 * split into tokens that are checked one by one. Text that fits no form yields no delay rather
 * than a zero one.
 */
#include "providers/wire/retry_after.hpp"

#include "core/text/ascii.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace zu::providers {

namespace {

constexpr std::chrono::nanoseconds kDay = std::chrono::seconds(86400);

// True for an empty text too. retry_after_number relies on this for "1.", whose fraction is empty,
// and tests the whole part for emptiness itself.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<double> plain_seconds(std::string_view text) {
  // This check comes first because from_chars would also take forms such as "-1", "1e5" or "inf".
  // It also guarantees a non-empty trimmed text, which the call to back() needs.
  if (!retry_after_number(text)) return std::nullopt;
  std::string t(core::trim_ascii_space(text));
  if (t.back() == '.') t.pop_back();
  double value = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The digit limit is what keeps the sum within an int, so a caller must keep max_digits small; the
// callers here pass at most four.
std::optional<int> number(std::string_view s, std::size_t min_digits, std::size_t max_digits, int lo, int hi) {
  if (s.size() < min_digits || s.size() > max_digits || !all_digits(s)) return std::nullopt;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

bool retry_after_number(std::string_view text) {
  std::string_view t = core::trim_ascii_space(text);
  std::size_t dot = t.find('.');
  // Without a dot, find gives npos and substr takes the whole text. With two dots, as in "1.2.3",
  // the second lands in the fraction and fails the digit test.
  std::string_view whole = t.substr(0, dot);
  if (whole.empty() || whole.size() > 12 || !all_digits(whole)) return false;
  if (dot == std::string_view::npos) return true;
  std::string_view fraction = t.substr(dot + 1);
  return fraction.size() <= 9 && all_digits(fraction);
}

std::chrono::nanoseconds delay_from_seconds(double seconds) {
  // Written as a negated comparison so that NaN also gives zero; the cap below is likewise tested
  // before the casts, so a huge value never reaches an integer conversion.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  if (seconds >= 86400.0) return kDay;
  double whole = std::floor(seconds);
  auto ns = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  auto s = static_cast<std::int64_t>(whole);
  // Rounding the fraction can fill a whole second: 1.9999999999 gives 1 s and 1,000,000,000 ns,
  // which carries to 2 s and 0 ns.
  if (ns >= 1'000'000'000) {
    s += 1;
    ns -= 1'000'000'000;
  }
  return std::min(kDay, std::chrono::seconds(s) + std::chrono::nanoseconds(ns));
}

// Splits the text at runs of white space and needs exactly six tokens; a seventh stops the loop at
// once, however long the text is. The weekday must be one of the known names, with its comma, but
// is not compared with the date.
std::optional<std::chrono::sys_seconds> parse_imf_fixdate(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::string_view t = core::trim_ascii_space(text);
  while (!t.empty()) {
    std::size_t end = 0;
    while (end < t.size() && !core::is_ascii_space(t[end])) ++end;
    tokens.push_back(t.substr(0, end));
    if (tokens.size() > 6) return std::nullopt;
    t.remove_prefix(end);
    while (!t.empty() && core::is_ascii_space(t.front())) t.remove_prefix(1);
  }
  if (tokens.size() != 6) return std::nullopt;
  static constexpr std::array<std::string_view, 7> day_names = {"Mon,", "Tue,", "Wed,", "Thu,", "Fri,", "Sat,", "Sun,"};
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (std::find(day_names.begin(), day_names.end(), tokens[0]) == day_names.end()) return std::nullopt;
  auto day = number(tokens[1], 1, 2, 1, 31);
  auto month = std::find(months.begin(), months.end(), tokens[2]);
  auto year = number(tokens[3], 4, 4, 1970, 9999);
  std::string_view clock = tokens[4];
  // The length is tested before clock[2] and clock[5] are read, and the month is known to be found
  // before its position is used below.
  if (!day || month == months.end() || !year || clock.size() != 8 || clock[2] != ':' || clock[5] != ':' ||
      tokens[5] != "GMT")
    return std::nullopt;
  auto hh = number(clock.substr(0, 2), 2, 2, 0, 23);
  auto mm = number(clock.substr(3, 2), 2, 2, 0, 59);
  // Second 60 admits a leap second; the addition below carries it, so 23:59:60 becomes 00:00:00 of
  // the next day.
  auto ss = number(clock.substr(6, 2), 2, 2, 0, 60);
  if (!hh || !mm || !ss) return std::nullopt;
  // The day is not held to the month's length: day 31 of a short month runs into the next.
  using namespace std::chrono;
  auto first = sys_days(year_month_day(std::chrono::year(*year), std::chrono::month(unsigned(month - months.begin() + 1)),
                                       std::chrono::day(1)));
  return first + days{*day - 1} + hours(*hh) + minutes(*mm) + seconds(*ss);
}

std::optional<std::chrono::nanoseconds> parse_http_date(const HttpHeaders& headers,
                                                        std::chrono::system_clock::time_point now) {
  if (auto ms = response_header(headers, "retry-after-ms")) {
    // Milliseconds become seconds, so "1500" gives 1.5 s. A value that is not a plain number is
    // passed over, and the other header still gets its turn.
    if (auto v = plain_seconds(*ms)) return delay_from_seconds(*v / 1000.0);
  }
  auto value = response_header(headers, "retry-after");
  if (!value) return std::nullopt;
  if (auto v = plain_seconds(*value)) return delay_from_seconds(*v);
  auto date = parse_imf_fixdate(*value);
  if (!date) return std::nullopt;
  // Counted in whole seconds first: a date centuries ahead overflows a count of nanoseconds.
  auto now_s = std::chrono::floor<std::chrono::seconds>(now);
  std::int64_t ahead_s = (*date - now_s).count();
  if (ahead_s > 86400) return kDay;
  // Flooring `now` dropped its part of a second, which is taken off here. With `now` at 10.25 s
  // and the date at 12 s, the count is 2 s and the delay 1.75 s.
  auto ahead = std::chrono::seconds(ahead_s) - std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_s);
  if (ahead <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds(0);
  return ahead;
}

}  // namespace zu::providers
