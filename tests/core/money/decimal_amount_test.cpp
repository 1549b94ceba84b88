/*
 * Checks the exact decimals used to scale amounts of money, where a value is the mantissa divided
 * by ten to the power of the scale. Doubles are turned into decimals, decimals are ordered, and a
 * Usd is multiplied by a decimal and divided by a whole number. The scaling tests feed converted
 * doubles straight in, so they rely on the conversion checked first.
 */
#include "core/money/decimal_amount.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zu::core {
namespace {

using i128 = __int128;
// The shift is done unsigned because two to the 127th does not fit the signed type; one less is
// its maximum.
constexpr i128 kI128Max = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);

TEST(DecimalFromF64, ShortestTextIsExact) {
  struct Case {
    double x;
    i128 mantissa;
    std::uint32_t scale;
  };
  // 1.5e-7 is 15 over ten to the 8th. Finite values that are too large clamp to the end of the
  // range with their sign, while NaN and both infinities become zero.
  const Case cases[] = {
      {0.1, 1, 1},
      {2.5, 25, 1},
      {100.0, 100, 0},
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {-2.25, -225, 2},
      {1.5e-7, 15, 8},
      {5e-324, 5, 324},
      {1e21, static_cast<i128>(1000000000000000000LL) * 1000, 0},
      {1e300, kI128Max, 0},
      {-1e300, -kI128Max - 1, 0},
      {std::nan(""), 0, 0},
      {std::numeric_limits<double>::infinity(), 0, 0},
      {-std::numeric_limits<double>::infinity(), 0, 0},
  };
  for (const auto& c : cases) {
    const auto d = decimal_from_f64(c.x);
    EXPECT_TRUE(d.mantissa == c.mantissa) << c.x;
    EXPECT_EQ(d.scale, c.scale) << c.x;
  }
}

TEST(CompareDecimals, ExactOrderAcrossScales) {
  using O = std::strong_ordering;
  struct Case {
    DecimalAmount a, b;
    O expected;
  };
  // Equality is by value, so 2.5 equals 2.50. A scale of 324 is beyond any 128-bit power of ten,
  // yet the order must still come out right.
  const Case cases[] = {
      {{25, 1}, {250, 2}, O::equal},
      {{0, 0}, {0, 60}, O::equal},
      {{5, 324}, {0, 0}, O::greater},
      {{5, 324}, {1, 0}, O::less},
      {{-5, 324}, {0, 0}, O::less},
      {{-5, 324}, {-1, 0}, O::greater},
      {{30, 0}, {40, 0}, O::less},
      {{301, 1}, {30, 0}, O::greater},
      // Lifting 7 to scale 60 overflows 128 bits: the lifted side is larger in magnitude.
      {{7, 0}, {1, 60}, O::greater},
      {{-7, 0}, {1, 60}, O::less},
      {{1, 60}, {7, 0}, O::less},
      {{1, 60}, {-7, 0}, O::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_decimals(c.a, c.b), c.expected)
        << static_cast<long long>(c.a.mantissa) << "e-" << c.a.scale << " vs "
        << static_cast<long long>(c.b.mantissa) << "e-" << c.b.scale;
  }
}

TEST(ScaleDecimal, DecimalUnitsRoundHalfToEven) {
  // The last argument divides: 1 x 1 / 2 is a half and goes to the even 0, while 3 / 2 is 1.5 and
  // goes to 2.
  EXPECT_EQ(scale_decimal(Usd{1}, DecimalAmount{1, 0}, 2).micros, 0);
  EXPECT_EQ(scale_decimal(Usd{3}, DecimalAmount{1, 0}, 2).micros, 2);
  EXPECT_EQ(scale_decimal(Usd{100000}, decimal_from_f64(5), 1).micros, 500000);
  // 0.1 is one tenth exactly, not the nearest binary fraction.
  EXPECT_EQ(scale_decimal(Usd{10}, decimal_from_f64(0.1), 1).micros, 1);
  EXPECT_EQ(scale_decimal(Usd{1000}, decimal_from_f64(5e-324), 1).micros, 0);
}

}  // namespace
}  // namespace zu::core
