/*
 * Converts floats to exact decimals by way of their shortest text, then orders and multiplies them
 * in 128-bit integers. Scaling up by powers of ten is the shared step, and each caller decides
 * what an overflow there means.
 */
#include "core/money/decimal_amount.hpp"

#include <cmath>
#include <limits>

#include "core/json/json.hpp"

namespace zu::core {
namespace {

using i128 = __int128;
constexpr i128 kDecimalI128Max = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr i128 kI128Min = -kDecimalI128Max - 1;

// m × 10^k, or nothing when it leaves the 128-bit range.
bool scale_up(i128 m, std::uint64_t k, i128& out) {
  // The zero test matters for huge k; any other value overflows within 39 rounds.
  for (std::uint64_t i = 0; i < k && m != 0; ++i) {
    if (__builtin_mul_overflow(m, static_cast<i128>(10), &m)) return false;
  }
  out = m;
  return true;
}

int signum(i128 m) { return (m > 0) - (m < 0); }

}  // namespace

// 0.1 becomes mantissa 1 at scale 1; 1500 parses as 15 × 10^2 and is widened to 1500 at scale 0.
DecimalAmount decimal_from_f64(double x) {
  if (!std::isfinite(x)) return {};
  const auto d = parse_decimal(format_number(x));
  if (!d) return {};
  // Widened before negating, since the lowest 32-bit exponent has no positive counterpart.
  if (d->exponent < 0) return {d->mantissa, static_cast<std::uint32_t>(-static_cast<std::int64_t>(d->exponent))};
  i128 whole;
  if (!scale_up(d->mantissa, static_cast<std::uint64_t>(d->exponent), whole))
    return {d->mantissa < 0 ? kI128Min : kDecimalI128Max, 0};
  return {whole, 0};
}

std::strong_ordering compare_decimals(const DecimalAmount& a, const DecimalAmount& b) {
  if (a.scale == b.scale) return a.mantissa <=> b.mantissa;
  // A zero is zero at every scale; otherwise lift the amount with fewer places to the other's scale.
  if (a.mantissa == 0 || b.mantissa == 0) return signum(a.mantissa) <=> signum(b.mantissa);
  // 0.5 against 0.45 lifts 5 to 50 and compares it with 45. If lifting overflows, that side's
  // magnitude exceeds anything the other can hold, so its sign alone decides.
  if (a.scale < b.scale) {
    i128 lifted;
    if (!scale_up(a.mantissa, b.scale - a.scale, lifted)) return signum(a.mantissa) <=> 0;
    return lifted <=> b.mantissa;
  }
  i128 lifted;
  if (!scale_up(b.mantissa, a.scale - b.scale, lifted)) return 0 <=> signum(b.mantissa);
  return a.mantissa <=> lifted;
}

Usd scale_decimal(Usd amount, const DecimalAmount& d, std::uint64_t divisor) {
  return scale_decimal(amount, d.mantissa, d.scale, divisor);
}

}  // namespace zu::core
