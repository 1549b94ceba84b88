/*
 * Turns decimal text into a whole count of units using only integer arithmetic. The text is split
 * into digit runs and an exponent, the digits become one 128-bit integer, and that is multiplied
 * by the scale before the power of ten is applied. Multiplying first means the division, where
 * there is one, comes last and rounds once. Each step that could leave its range gives nothing
 * instead of a wrapped number.
 */
#include "providers/wire/decimal_amount.hpp"

#include <limits>

#include "core/text/unicode_space.hpp"

namespace zu::providers {

namespace {

using i128 = __int128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digit_run(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && is_digit(s[j])) ++j;
  return j - i;
}

// The parts of "[+-]digits[.digits][e[+-]digits]" or "[+-].digits[e[+-]digits]".
struct Parts {
  bool negative = false;
  std::string_view integer;
  std::string_view fraction;
  std::string_view exponent;  // with its sign; empty without an exponent
};

// Takes the text apart without converting it: "-.5e3" gives negative, an empty integer part,
// fraction "5" and exponent "3". The views point into the caller's text.
std::optional<Parts> split(std::string_view s) {
  Parts p;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) p.negative = s[i++] == '-';
  std::size_t n = digit_run(s, i);
  p.integer = s.substr(i, n);
  i += n;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t f = digit_run(s, i);
    p.fraction = s.substr(i, f);
    i += f;
    // Without integer digits the fraction needs one; with them it may be empty ("5.").
    if (p.integer.empty() && f == 0) return std::nullopt;
  } else if (p.integer.empty()) {
    return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    std::size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t e = digit_run(s, i);
    if (e == 0) return std::nullopt;
    i += e;
    p.exponent = s.substr(start, i - start);
  }
  // The whole text must be used up, so "1.5 USD" is refused.
  if (i != s.size()) return std::nullopt;
  return p;
}

// A signed 64-bit exponent, or nothing when it does not fit.
std::optional<std::int64_t> read_exponent(std::string_view text) {
  if (text.empty()) return 0;
  bool negative = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
  i128 value = 0;
  // The negative bound is one larger, since the lowest 64-bit value has no positive counterpart.
  const i128 bound = negative ? -static_cast<i128>(std::numeric_limits<std::int64_t>::min())
                              : static_cast<i128>(std::numeric_limits<std::int64_t>::max());
  for (char c : text) {
    value = value * 10 + (c - '0');
    // Tested after each digit, so `value` stays far inside 128 bits however long the exponent is.
    if (value > bound) return std::nullopt;
  }
  return static_cast<std::int64_t>(negative ? -value : value);
}

std::optional<i128> power_of_ten(i128 k) {
  // 10^38 is the largest power of ten a signed 128-bit integer holds.
  if (k > 38) return std::nullopt;
  i128 p = 1;
  for (i128 i = 0; i < k; ++i) p *= 10;
  return p;
}

std::optional<i128> multiply(i128 a, i128 b) {
  i128 out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_decimal_amount(std::string_view text, std::int64_t scale) {
  auto parts = split(core::trim_unicode_space(text));
  if (!parts) return std::nullopt;
  auto exponent = read_exponent(parts->exponent);
  if (!exponent) return std::nullopt;
  // The exponent of the last digit; a huge exponent less many fraction digits stays exact in 128 bits.
  const i128 e = static_cast<i128>(*exponent) - static_cast<i128>(parts->fraction.size());
  // The digits without their leading zeros: the integer part's, then the fraction's.
  std::string_view integer = parts->integer;
  // Only this copy loses its zeros. `e` was taken from the full fraction, so "0.05" keeps exponent
  // -2 with the single digit 5.
  std::string_view fraction = parts->fraction;
  while (!integer.empty() && integer.front() == '0') integer.remove_prefix(1);
  if (integer.empty())
    while (!fraction.empty() && fraction.front() == '0') fraction.remove_prefix(1);
  const std::size_t digits = integer.size() + fraction.size();
  // Zero is settled before the sign is looked at, so "-0.00" is 0 and not a refused negative.
  if (digits == 0) return 0;
  if (parts->negative) return std::nullopt;
  if (scale < 1) return std::nullopt;
  // Thirty digits stay below 10^30, so the two loops below cannot overflow.
  if (digits > 30) return std::nullopt;
  i128 n = 0;
  for (char c : integer) n = n * 10 + (c - '0');
  for (char c : fraction) n = n * 10 + (c - '0');
  auto scaled = multiply(n, scale);
  if (!scaled) return std::nullopt;
  i128 result;
  // "1.25" at scale 1000000 has n = 125 and e = -2: 125000000 / 100 gives 1250000.
  if (e >= 0) {
    if (e > 4294967295) return std::nullopt;
    auto p = power_of_ten(e);
    if (!p) return std::nullopt;
    auto product = multiply(*scaled, *p);
    if (!product) return std::nullopt;
    result = *product;
  } else {
    const i128 k = -e;
    if (k >= 4294967296) return 1;
    auto p = power_of_ten(k);
    // The power is beyond 128 bits and so larger than `*scaled`. The quotient is a positive
    // fraction below one, which rounds up to 1.
    if (!p) return 1;
    // Rounded up, without the sum n + 10^k - 1 that could pass 128 bits.
    result = *scaled / *p + (*scaled % *p != 0 ? 1 : 0);
  }
  if (result > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(result);
}

std::optional<std::int64_t> json_number_amount(const core::JsonValue& value) {
  if (!value.is_number()) return std::nullopt;
  // The double 0.1 is read as the text "0.1" and gives exactly 100000, without the binary error of
  // the double itself.
  return parse_decimal_amount(core::format_number(value.number_as_double()), 1'000'000);
}

}  // namespace zu::providers
