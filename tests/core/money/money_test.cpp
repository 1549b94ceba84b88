/*
 * Checks money held as whole millionths of a dollar: reading it from text and JSON, scaling and
 * adding it, and writing it out. There are two ways in. The strict one returns an error message
 * for input it cannot represent, while the lenient one for recorded amounts always yields a
 * number. Arithmetic clamps at the ends of the 64-bit range instead of wrapping, and the rounding
 * cases expect ties to go to the even neighbour, apart from two-decimal output, which follows the
 * float's own value.
 */
#include "core/money/money.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace zu::core {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ParseUsd, Accepted) {
  struct Case {
    std::string_view text;
    std::int64_t micros;
  };
  // The text is read as a double and the amount taken from that double's shortest text. Near nine
  // trillion neighbouring doubles lie about 0.002 apart, so 9223372036854.775807 becomes
  // 9223372036854.775 and the last digits turn into zeros. A negative zero is accepted as zero.
  const Case cases[] = {
      {"5", 5'000'000},
      {"+5", 5'000'000},
      {".5", 500'000},
      {"5.", 5'000'000},
      {"1e3", 1'000'000'000},
      {"1E+3", 1'000'000'000},
      {"1.500000", 1'500'000},
      {"-0", 0},
      {"0", 0},
      {"0.1", 100'000},
      {"19.99", 19'990'000},
      {"1e-6", 1},
      {"0.000001", 1},
      {"2.5e-1", 250'000},
      {"9223372036854.775807", 9223372036854775000},
      {"123456789012.123456", 123456789012123460},
      // Below the smallest float: the nearest float is zero.
      {"1e-400", 0},
  };
  for (const auto& c : cases) {
    const auto r = parse_usd(c.text);
    // This must be an ASSERT, because the next line reads the value, which is absent when parsing
    // failed.
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->micros, c.micros) << c.text;
  }
}

TEST(ParseUsd, Refused) {
  struct Case {
    std::string_view text, message;
  };
  // Malformed text is quoted in the message, while a well-formed number that is negative, too fine
  // or too large is shown bare. 1e400 overflows a double and so counts as malformed, but 1e300 is
  // finite and is merely too large. A seventh decimal is refused, not rounded.
  const Case cases[] = {
      {"-5", "-5 is negative"},
      {"-0.000001", "-0.000001 is negative"},
      {".", "'.' is not an amount of US dollars"},
      {"", "'' is not an amount of US dollars"},
      {"1e", "'1e' is not an amount of US dollars"},
      {"1e+", "'1e+' is not an amount of US dollars"},
      {"abc", "'abc' is not an amount of US dollars"},
      {"1,5", "'1,5' is not an amount of US dollars"},
      {"5 USD", "'5 USD' is not an amount of US dollars"},
      {" 5", "' 5' is not an amount of US dollars"},
      {"1.2.3", "'1.2.3' is not an amount of US dollars"},
      {"inf", "'inf' is not an amount of US dollars"},
      {"nan", "'nan' is not an amount of US dollars"},
      {"+-5", "'+-5' is not an amount of US dollars"},
      {"1e400", "'1e400' is not an amount of US dollars"},
      {"0.1234567", "0.1234567 has more than 6 decimal places"},
      {"0.0000001", "0.0000001 has more than 6 decimal places"},
      // The next float above the largest amount reads 9223372036854.777.
      {"9223372036854.777", "9223372036854.777 is too large an amount of US dollars"},
      {"9223372036855", "9223372036855 is too large an amount of US dollars"},
      // Just past the largest amount, though the nearest float reads 9223372036854.775, which fits.
      {"9223372036854.775808", "9223372036854.775808 is too large an amount of US dollars"},
      {"9223372036854.776", "9223372036854.776 is too large an amount of US dollars"},
      {"9.223372036854775808e12", "9.223372036854775808e12 is too large an amount of US dollars"},
      {"1e300", "1e300 is too large an amount of US dollars"},
  };
  for (const auto& c : cases) {
    const auto r = parse_usd(c.text);
    // The streamed value is evaluated only when the assertion fails, which is exactly when a value
    // exists to read.
    ASSERT_FALSE(r) << c.text << " gave " << r->micros;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(UsdFromJson, GoesThroughTheShortestText) {
  EXPECT_EQ(usd_from_json(JsonValue::float_unchecked(0.3)).value().micros, 300'000);
  // The sum is not the double nearest 0.3, and its shortest text has seventeen decimals, so it is
  // refused where a plain 0.3 passes.
  EXPECT_EQ(usd_from_json(JsonValue::float_unchecked(0.1 + 0.2)).error(),
            "0.30000000000000004 has more than 6 decimal places");
  EXPECT_EQ(usd_from_json(2).value().micros, 2'000'000);
  EXPECT_EQ(usd_from_json(-1).error(), "-1 is negative");
  // The integer passes through a double too: 18446744073709551615 rounds to two to the 64th, whose
  // shortest digits padded with zeros are the ones in the message.
  EXPECT_EQ(usd_from_json(std::numeric_limits<std::uint64_t>::max()).error(),
            "18446744073709552000 is too large an amount of US dollars");
  // Only numbers are taken. A string is refused even when it reads as one, a bool is not treated
  // as 0 or 1, and the messages spell values as Python does.
  EXPECT_EQ(usd_from_json("5").error(), "'5' is not an amount of US dollars");
  EXPECT_EQ(usd_from_json(nullptr).error(), "None is not an amount of US dollars");
  EXPECT_EQ(usd_from_json(true).error(), "True is not an amount of US dollars");
  EXPECT_EQ(usd_from_json(JsonList{1, 2}).error(), "[1, 2] is not an amount of US dollars");
}

TEST(UsdFromTextAndFloat, MessagesShowTheTextUnquoted) {
  // The float alone decides the result; the text serves only for the message, so "x" with a zero
  // float is a valid zero.
  EXPECT_EQ(usd_from_text_and_float("x", std::numeric_limits<double>::quiet_NaN()).error(),
            "x is not an amount of US dollars");
  EXPECT_EQ(usd_from_text_and_float("x", -0.0).value().micros, 0);
  EXPECT_EQ(usd_from_text_and_float("x", 1e-7).error(), "x has more than 6 decimal places");
}

TEST(ParseDecimal, Table) {
  struct Case {
    std::string_view text;
    std::optional<Decimal> want;
  };
  // Trailing zeros move from the mantissa into the exponent: 1.2300e2 is 12300 with exponent -2,
  // which becomes 123 with exponent 0. The exponent limit applies after that step, so
  // 10e2147483647 fails because it would need 1e2147483648. Any zero becomes mantissa 0, exponent
  // 0.
  const Case cases[] = {
      {"1.2300e2", Decimal{123, 0}},
      {"0.000", Decimal{0, 0}},
      {"-0.5", Decimal{-5, -1}},
      {"+12", Decimal{12, 0}},
      {"1200", Decimal{12, 2}},
      {"5.", Decimal{5, 0}},
      {".25", Decimal{25, -2}},
      {"1e-2147483648", Decimal{1, -2147483647 - 1}},
      {"1e2147483647", Decimal{1, 2147483647}},
      {".", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1e2147483648", std::nullopt},
      {"10e2147483647", std::nullopt},
      {"0.1e-2147483648", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1a", std::nullopt},
      {"--1", std::nullopt},
      {"170141183460469231731687303715884105727",
       Decimal{static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1), 0}},
      {"170141183460469231731687303715884105728", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = parse_decimal(c.text);
    // Once both sides agree on having a value, checking d is enough to read the wanted one as
    // well.
    ASSERT_EQ(d.has_value(), c.want.has_value()) << c.text;
    if (d) {
      EXPECT_EQ(*d, *c.want) << c.text << " exponent " << d->exponent;
    }
  }
}

TEST(ScaleDecimal, RoundsHalfToEvenAndSaturates) {
  struct Case {
    std::int64_t amount;
    __int128 mantissa;
    std::uint32_t scale;
    std::uint64_t divisor;
    std::int64_t want;
  };
  // The result is amount x mantissa / (10^scale x divisor): 1'000'000 x 15 / (10 x 1000) is 1'500.
  // Rounding happens once, at the end, and negative ties mirror positive ones. A divisor too large
  // for the arithmetic gives 0, whereas a result too large clamps: kMin x -1 is one past kMax and
  // stays at kMax.
  const Case cases[] = {
      {1'000'000, 15, 1, 1, 1'500'000},
      {1'000'000, 15, 1, 1000, 1'500},
      {1, 5, 1, 1, 0},   // 0.5 → 0
      {1, 15, 1, 1, 2},  // 1.5 → 2
      {1, 25, 1, 1, 2},  // 2.5 → 2
      {1, 35, 1, 1, 4},
      {1, 26, 1, 1, 3},
      {-1, 5, 1, 1, 0},    // -0.5 → 0
      {-1, 15, 1, 1, -2},  // -1.5 → -2
      {-1, 25, 1, 1, -2},
      {-1, 26, 1, 1, -3},
      {-1, 24, 1, 1, -2},
      {7, 1, 0, 0, 7},  // a divisor of 0 counts as 1
      {0, 5, 0, 1, 0},
      {5, 0, 0, 1, 0},
      {1, 1, 39, 1, 0},  // the divisor does not fit
      {1, 1, 38, 2, 0},
      {kMax, kMax, 0, 1, kMax},
      {kMax, -kMax, 0, 1, kMin},
      {kMin, -1, 0, 1, kMax},
      {kMax, 2, 0, 1, kMax},
      {kMax, 3, 0, 2, kMax},
      {kMax, 1, 0, kMax, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scale_decimal({c.amount}, c.mantissa, c.scale, c.divisor).micros, c.want)
        << c.amount << " x " << static_cast<long long>(c.mantissa) << "e-" << c.scale << " / " << c.divisor;
  }
  // A product past 128 bits saturates by sign.
  const __int128 huge = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1) / 2;
  // huge is two to the 126th less one, so four times it passes the signed 128-bit limit before any
  // division, and the sign of the amount must pick the end.
  EXPECT_EQ(scale_decimal({4}, huge, 0, 1).micros, kMax);
  EXPECT_EQ(scale_decimal({-4}, huge, 0, 1).micros, kMin);
}

TEST(Usd, ArithmeticSaturates) {
  EXPECT_EQ((Usd{kMax} + Usd{1}).micros, kMax);
  EXPECT_EQ((Usd{kMin} + Usd{-1}).micros, kMin);
  EXPECT_EQ((Usd{kMin} - Usd{1}).micros, kMin);
  EXPECT_EQ((Usd{kMax} - Usd{-1}).micros, kMax);
  // Subtracting cannot be done by negating the right side first, since kMin has no positive
  // counterpart; the true result is one past kMax.
  EXPECT_EQ((Usd{0} - Usd{kMin}).micros, kMax);
  EXPECT_EQ((Usd{5} - Usd{7}).micros, -2);
  // kMax / 2 + 1 is two to the 62nd, the smallest amount whose double no longer fits.
  EXPECT_EQ((Usd{kMax / 2 + 1} * 2).micros, kMax);
  EXPECT_EQ((Usd{kMax} * -2).micros, kMin);
  EXPECT_EQ((Usd{kMin} * -1).micros, kMax);
  EXPECT_EQ((-3 * Usd{4}).micros, -12);
  Usd total{kMax - 1};
  total += Usd{5};
  EXPECT_EQ(total, Usd::max());
  EXPECT_LT(Usd{1}, Usd{2});
}

TEST(UsdOutput, ValueFormatAndDisplay) {
  // Whole dollars are written as a JSON integer, anything with a fraction as a float.
  EXPECT_EQ(micros_to_value({2'000'000}), JsonValue(2));
  EXPECT_EQ(micros_to_value({1'500'000}), JsonValue::float_unchecked(1.5));
  EXPECT_EQ(micros_to_value({-1'500'000}), JsonValue::float_unchecked(-1.5));
  EXPECT_EQ(micros_to_value({0}), JsonValue(0));
  struct Case {
    std::int64_t micros;
    std::string_view formatted, display;
  };
  // Two decimals follow the exact value of the double: 0.125 and 0.375 are true ties and go to the
  // even 0.12 and 0.38, but the double for 0.005 lies just above it and gives 0.01. The display
  // form keeps all the digits and drops trailing zeros.
  const Case cases[] = {
      {1'500'000, "$1.50", "1.5"}, {125'000, "$0.12", "0.125"},    {375'000, "$0.38", "0.375"},
      {5'000, "$0.01", "0.005"},   {-1'500'000, "$-1.50", "-1.5"}, {0, "$0.00", "0"},
      {250, "$0.00", "0.00025"},   {2'000'000, "$2.00", "2"},      {1, "$0.00", "0.000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_micros({c.micros}), c.formatted) << c.micros;
    EXPECT_EQ(usd_display({c.micros}), c.display) << c.micros;
  }
}

// Two decimals written by to_chars are the ones printf's "%.2f" writes for the same float: every
// amount from minus two to twenty dollars, the ends of the range, and amounts spread over its width.
TEST(UsdOutput, TwoDecimalsAreWhatPrintfWrites) {
  std::vector<std::int64_t> amounts = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::min() + 1};
  for (std::int64_t m = -2'000'000; m <= 20'000'000; ++m) amounts.push_back(m);
  // Roughly tripling from 1 (1, 10, 37, 118) visits every order of magnitude, and each amount is
  // tested with both signs.
  for (std::int64_t m = 1; m > 0 && m < std::numeric_limits<std::int64_t>::max() / 3; m = m * 3 + 7) {
    amounts.push_back(m);
    amounts.push_back(-m);
  }
  for (std::int64_t m : amounts) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "$%.2f", static_cast<double>(m) / 1'000'000.0);
    // ASSERT stops at the first mismatch; with over 22 million amounts, EXPECT could flood the
    // output.
    ASSERT_EQ(format_micros({m}), expected) << m;
  }
}

TEST(Money, FourDecimalsRoundHalfToEvenInIntegers) {
  struct Case {
    std::int64_t micros;
    const char* text;
  };
  // The last digit kept is worth 100 micros, so 250 is 2.5 units and goes to 2, while 150 is 1.5
  // and also goes to 2. A negative amount that rounds to zero loses its sign.
  const Case cases[] = {
      {1'234'567, "1.2346"}, {250, "0.0002"}, {150, "0.0002"}, {350, "0.0004"}, {50, "0.0000"},
      {51, "0.0001"},        {0, "0.0000"},   {4'000'000, "4.0000"}, {-1'234'567, "-1.2346"}, {-50, "0.0000"},
      // Far beyond what a double holds exactly: the printer must not go through floating point.
      {9'223'372'036'854'775'807, "9223372036854.7758"},
      {-9'223'372'036'854'775'807 - 1, "-9223372036854.7758"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_four_decimals({c.micros}), c.text) << c.micros;
}

TEST(Money, RecordedAmountsReadLeniently) {
  struct Case {
    JsonValue value;
    std::int64_t micros;
  };
  // Unlike the strict readers, this one keeps negative amounts, rounds extra decimals and clamps
  // large values. Anything that is not a number counts as zero, including a string such as "0.25".
  const Case cases[] = {
      {JsonValue::float_unchecked(0.25), 250'000},
      {JsonValue(2), 2'000'000},
      {JsonValue::float_unchecked(-0.5), -500'000},
      {JsonValue::float_unchecked(0.1), 100'000},                  // the shortest text, not the binary fraction
      {JsonValue::float_unchecked(0.0000015), 2},                  // half to even beyond six decimals
      {JsonValue::float_unchecked(0.0000025), 2},
      {JsonValue::float_unchecked(1e30), 9'223'372'036'854'775'807},  // saturates
      {JsonValue(std::uint64_t{18'000'000'000'000'000'000u}), 9'223'372'036'854'775'807},
      {JsonValue("0.25"), 0},
      {JsonValue(nullptr), 0},
      {JsonValue(true), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(usd_to_micros(&c.value).micros, c.micros) << canonical_json(c.value);
  // A null pointer, meaning no value at all, also reads as zero.
  EXPECT_EQ(usd_to_micros(nullptr).micros, 0);
}

}  // namespace
}  // namespace zu::core
