#pragma once
// Exact US-dollar amounts: a whole number of micro-dollars, never a float. Arithmetic saturates at the
// bounds instead of wrapping.

#include <compare>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::core {

struct Usd {
  std::int64_t micros = 0;

  static constexpr Usd max() { return {std::numeric_limits<std::int64_t>::max()}; }
  static constexpr Usd min() { return {std::numeric_limits<std::int64_t>::min()}; }
  friend constexpr auto operator<=>(Usd, Usd) = default;
  friend constexpr bool operator==(Usd, Usd) = default;
};

constexpr Usd operator+(Usd a, Usd b) {
  std::int64_t r;
  if (__builtin_add_overflow(a.micros, b.micros, &r)) return b.micros > 0 ? Usd::max() : Usd::min();
  return {r};
}
constexpr Usd operator-(Usd a, Usd b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a.micros, b.micros, &r)) return b.micros < 0 ? Usd::max() : Usd::min();
  return {r};
}
constexpr Usd operator*(Usd a, std::int64_t count) {
  std::int64_t r;
  if (__builtin_mul_overflow(a.micros, count, &r))
    return (a.micros < 0) == (count < 0) ? Usd::max() : Usd::min();
  return {r};
}
constexpr Usd operator*(std::int64_t count, Usd a) { return a * count; }
constexpr Usd& operator+=(Usd& a, Usd b) { return a = a + b; }
constexpr Usd& operator-=(Usd& a, Usd b) { return a = a - b; }

// An exact decimal, mantissa × 10^exponent; a parsed one has no trailing zero digits in its mantissa,
// and zero has exponent 0.
struct Decimal {
  __int128 mantissa = 0;
  std::int32_t exponent = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// An option's text ("+5", ".5", "1e3"); the caller prefixes the option's name to an error.
std::expected<Usd, std::string> parse_usd(std::string_view text);
// A JSON number of dollars; the caller prefixes the document path to an error.
std::expected<Usd, std::string> usd_from_json(const JsonValue& value);
// The common last step: x is the amount, text how messages show it.
std::expected<Usd, std::string> usd_from_text_and_float(std::string_view text, double x);
std::optional<Decimal> parse_decimal(std::string_view text);
// amount × (mantissa ÷ 10^scale) ÷ divisor, rounded half to even, saturating; 0 when the divisor
// cannot be formed (scale above 38).
Usd scale_decimal(Usd amount, __int128 mantissa, std::uint32_t scale, std::uint64_t divisor);
// A recorded amount read leniently: 0 when absent, not a number or not finite; otherwise the dollars
// times 1,000,000, exact for what the number's shortest text says, rounded half to even beyond six
// decimals, saturating at the bounds. Negative amounts stay negative.
Usd usd_to_micros(const JsonValue* value);
// A JSON number of dollars: 2000000 gives 2, 1500000 gives 1.5.
JsonValue micros_to_value(Usd amount);
// "$" and the dollars with two decimals: "$1.50", "$-1.50".
std::string format_micros(Usd amount);
// The dollars with exactly four decimals, without a sign for the currency, rounded half to even from
// the micro-dollars: 1234567 reads 1.2346, 250 reads 0.0002, 150 reads 0.0002, 50 reads 0.0000.
std::string format_four_decimals(Usd amount);
// The ordinary text of an amount in messages and tables: 1500000 reads 1.5, 250 reads 0.00025.
std::string usd_display(Usd amount);

}  // namespace zu::core
