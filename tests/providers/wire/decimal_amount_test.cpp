// Exact decimal amounts: rounding up, the digit and exponent limits, and JSON numbers.

#include <gtest/gtest.h>

#include <limits>

#include "providers/wire/decimal_amount.hpp"

namespace zu::providers {
namespace {

using Amount = std::optional<std::int64_t>;

// An empty amount means the parser must refuse the text. Otherwise the amount is the text times
// the scale, so "12.5" at 1000 gives 12500.
struct Case {
  const char* text;
  std::int64_t scale;
  Amount amount;
};

// A product that is not whole is rounded up, away from zero: "0.0001" times 1000 is 0.1 and gives
// 1, "0.0015" gives 1.5 and so 2, while "0.002" is exactly 2 and stays there. A minus sign is
// accepted on a zero and refused on "-1".
TEST(ParseDecimalAmount, Table) {
  const Amount none;
  // The edge of the result range is tested from both sides. At scale 1000, "9223372036854775.807"
  // is exactly this value, ".8069" rounds up onto it, and ".808" is one too many and is refused.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Thirty digits are accepted and thirty-one refused, even where the extra ones are zeros after
  // the point: 1234567890123456789 passes with eleven of them and fails with twelve. Leading zeros
  // do not count, as the forty-digit "1" shows.
  for (const Case& c : std::initializer_list<Case>{
           {"12.5", 1000, 12500},
           {"+3", 1000, 3000},
           {"5.", 1000, 5000},
           {".5", 1000, 500},
           {"1e3", 1000, 1000000},
           {"1E-3", 1000, 1},
           {"0.0001", 1000, 1},
           {"0.0015", 1000, 2},
           {"0.002", 1000, 2},
           {"  7 \t", 1000, 7000},
           {"\u00A07\u2003", 1000, 7000},
           {"-0", 1000, 0},
           {"-0.000", 1000, 0},
           {"0e999999999999", 1000, 0},
           {"000.000e-99999999999", 0, 0},
           {"-1", 1000, none},
           {"", 1000, none},
           {".", 1000, none},
           {"1e", 1000, none},
           {"1e+", 1000, none},
           {"0x10", 1000, none},
           {"1,5", 1000, none},
           {"1_000", 1000, none},
           {"++1", 1000, none},
           {"1.2.3", 1000, none},
           {"\xD9\xA1", 1000, none},
           {"1", 0, none},
           {"1", -5, none},
           // An exponent beyond 64 bits fails even for zero; the least one fits.
           {"0e9223372036854775808", 1000, none},
           {"1e-9223372036854775808", 1000, 1},
           {"1e9223372036854775807", 1000, none},
           // A huge exponent less many fraction digits is exact.
           {"1.000000000000000000000000000e18", 1, 1000000000000000000},
           {"123456789012345678901234567890", 1, none},
           {"1234567890123456789.000000000000", 1, none},
           {"1234567890123456789.00000000000", 1, 1234567890123456789},
           {"123456789012345678.000000000000", 1, 123456789012345678},
           {"0000000000000000000000000000000000000001", 1, 1},
           {"1e-40", 1000, 1},
           {"1e-38", 1, 1},
           {"5e38", 1, none},
           {"1e18", 9, 9000000000000000000},
           {"1e19", 1, none},
           {"9223372036854775.807", 1000, max},
           {"9223372036854775.808", 1000, none},
           {"9223372036854775.8069", 1000, max},
           {"92233720368547758.07", 100, max},
       })
    EXPECT_EQ(parse_decimal_amount(c.text, c.scale), c.amount) << c.text << " @" << c.scale;
}

// The scale here is a million, so 0.0123 becomes 12300 and the integer 3 becomes 3000000.
TEST(JsonNumberAmount, MicroUnitsFromTheShortestText) {
  using core::JsonValue;
  // Working from the shortest decimal text matters because the amount is rounded up: a tiny binary
  // excess over 0.0123 would otherwise cost one more unit.
  EXPECT_EQ(json_number_amount(JsonValue::float_unchecked(0.0123)), 12300);
  EXPECT_EQ(json_number_amount(JsonValue(0)), 0);
  EXPECT_EQ(json_number_amount(JsonValue::float_unchecked(1e-9)), 1);
  // The sum's shortest text is 0.30000000000000004, a little above 300000 units, so rounding up
  // gives 300001.
  EXPECT_EQ(json_number_amount(JsonValue::float_unchecked(0.1 + 0.2)), 300001);
  EXPECT_EQ(json_number_amount(JsonValue(3)), 3000000);
  EXPECT_EQ(json_number_amount(JsonValue(-2)), std::nullopt);
  EXPECT_EQ(json_number_amount(JsonValue::float_unchecked(1e300)), std::nullopt);
  // A JSON string is refused even when its text would parse as an amount.
  EXPECT_EQ(json_number_amount(JsonValue("0.5")), std::nullopt);
  EXPECT_EQ(json_number_amount(JsonValue(nullptr)), std::nullopt);
}

}  // namespace
}  // namespace zu::providers
