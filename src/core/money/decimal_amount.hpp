#pragma once
// An exact decimal amount read from a float: the decimal its shortest text denotes, so 0.1 is one
// tenth. Route pricing measures units (seconds, characters) and unit limits in it.

#include <compare>
#include <cstdint>

#include "core/money/money.hpp"

namespace zu::core {

// mantissa ÷ 10^scale. Equal values may carry different scales.
struct DecimalAmount {
  __int128 mantissa = 0;
  std::uint32_t scale = 0;
};

// The exact decimal of format_number(x) at the smallest scale that holds it (scale 0 for whole
// numbers); zero for NaN and infinities. A whole number beyond 128 bits saturates by its sign.
DecimalAmount decimal_from_f64(double x);
// The exact numeric order, whatever the scales.
std::strong_ordering compare_decimals(const DecimalAmount& a, const DecimalAmount& b);
// amount × d ÷ divisor, rounded half to even (scale_decimal).
Usd scale_decimal(Usd amount, const DecimalAmount& d, std::uint64_t divisor);

}  // namespace zu::core
