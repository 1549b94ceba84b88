/*
 * Reads numeric option values by hand, in decimal only. The readers first check that the text is
 * all digits, then add the digits up with an overflow test, and turn a failure into the text the
 * user sees. The last function converts nothing: it only scans whether a text has the form of a
 * decimal number.
 */
#include "cli/cli/value_parsers.hpp"

#include <limits>

namespace zu::cli {

namespace {

// Empty text is refused, so a lone "+" or a bare unit does not read as zero.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits to a number, false on overflow.
template <typename U>
bool read_decimal(std::string_view digits, U& out) {
  U value = 0;
  for (char c : digits) {
    U d = static_cast<U>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With 64 bits and
    // 1844674407370955161 read so far, a next digit 5 passes and gives the maximum, while 6 lowers
    // the limit to ...160 and is refused. The caller must have checked that the text is digits.
    if (value > (std::numeric_limits<U>::max() - d) / 10) return false;
    value = value * 10 + d;
  }
  out = value;
  return true;
}

// The texts of a decimal integer reader, by failure.
std::unexpected<std::string> number_error(std::string_view value, std::string_view digits) {
  // Looks at the whole value, not the digits: a lone "+" is therefore an invalid digit, not an
  // empty string.
  if (value.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (!all_digits(digits)) return std::unexpected(std::string("invalid digit found in string"));
  return std::unexpected(std::string("number too large to fit in target type"));
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_timeout(std::string_view value) {
  auto refuse = [] { return std::unexpected(std::string(kTimeoutMessage)); };
  if (value.size() < 2) return refuse();
  // The last byte is the unit and the rest the number: "90m" gives 90 times 60, so 5400.
  std::string_view digits = value.substr(0, value.size() - 1);
  if (!all_digits(digits)) return refuse();
  std::uint64_t number = 0;
  if (!read_decimal(digits, number) || number == 0) return refuse();
  std::uint64_t unit = 0;
  switch (value.back()) {
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: return refuse();
  }
  // Dividing first keeps the product below from overflowing; `unit` is at least 1 here.
  if (number > std::numeric_limits<std::uint64_t>::max() / unit) return refuse();
  return number * unit;
}

std::expected<std::size_t, std::string> parse_count(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::size_t n = 0;
  if (!all_digits(digits) || !read_decimal(digits, n)) return number_error(value, digits);
  return n;
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t n = 0;
  if (!all_digits(digits) || !read_decimal(digits, n)) return number_error(value, digits);
  // Reading into 64 bits lets "70000" reach this range text; only a number beyond 64 bits gets the
  // "too large" one.
  if (n > 65535) return std::unexpected(std::string(value) + " is not in 0..=65535");
  return static_cast<std::uint16_t>(n);
}

// Needs a digit on at least one side of the point, and one in the exponent if there is an "e":
// "5.", ".5" and "1e-3" pass, while ".", "1e" and "" do not.
bool is_unsigned_decimal_number(std::string_view s) {
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over refuses the text: "12x" stops at index 2 of 3.
  return i == s.size();
}

}  // namespace zu::cli
