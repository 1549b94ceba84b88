/*
 * Checks the rules that tie a number's value to its text and its held kind. format_number and
 * write_number turn doubles into text; check_integer_range takes an integer literal and returns a
 * value or a refusal in words; number_from_f64 picks between integer and float for a double. They
 * share one boundary, 2^53, up to which whole numbers are held as integers. literal_excerpt
 * shortens long literals, and the same cut shows up in the refusal messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json/json.hpp"

namespace zu::core {
namespace {

TEST(FormatNumber, EcmaScriptForms) {
  // Plain digits run from 1e-6 up to just below 1e21, with an exponent outside that: 1e20 is
  // written as 21 digits, but 1e21 as 1e+21 and 1e-7 as 1e-7. The digits are the shortest that
  // read back as the same double, then zeros: 18446744073709551615.0 is stored as 2^64 and prints
  // as 18446744073709552000.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {-0.1, "-0.1"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {100.0, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.2345e30, "1.2345e+30"},
      {123456789012345680000.0, "123456789012345680000"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {18446744073709551615.0, "18446744073709552000"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e100, "1e+100"},
      {2.5e-5, "0.000025"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(format_number(x), text) << text;
  // Starts with text in it to show that write_number appends and does not replace.
  std::string out = "n=";
  write_number(out, 2.5);
  EXPECT_EQ(out, "n=2.5");
}

TEST(CheckIntegerRange, AcceptsExactLiterals) {
  struct Case {
    std::string_view literal;
    JsonValue expected;
  };
  // Past 2^53 a literal is accepted only as a float that holds it exactly: 18014398509481984 is
  // 2^54, and 1e20 is 2^20 times 5^20, whose odd part fits in 53 bits.
  const Case cases[] = {
      {"5", JsonValue(5)},
      {"+5", JsonValue(5)},
      {"-5", JsonValue(-5)},
      {"0", JsonValue(0)},
      {"+0", JsonValue(0)},
      {"-0", JsonValue(0)},
      {"9007199254740992", JsonValue(9007199254740992ULL)},
      {"-9007199254740992", JsonValue(-9007199254740992LL)},
      {"18014398509481984", JsonValue::float_unchecked(18014398509481984.0)},
      {"100000000000000000000", JsonValue::float_unchecked(1e20)},
      {"-100000000000000000000", JsonValue::float_unchecked(-1e20)},
  };
  for (const auto& c : cases) {
    auto r = check_integer_range(c.literal);
    ASSERT_TRUE(r.has_value()) << c.literal << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.literal;
  }
  // The sign of -0 is dropped, which leaves an unsigned zero, while a negative value is held
  // signed.
  EXPECT_TRUE(check_integer_range("-0")->is_u64());
  EXPECT_TRUE(check_integer_range("-5")->is_i64());
}

TEST(CheckIntegerRange, RefusesWithWords) {
  const std::string beyond =
      " is beyond the integers a number holds exactly (2^53 = 9007199254740992); quote it if it is an "
      "identifier, "
      "and give its input the string type";
  // This literal and the 1 followed by 309 zeros are larger than any finite double, yet are
  // refused in the same words as an inexact integer.
  const std::string digits320(320, '7');
  // One code covers three kinds of refusal: text that is not an optional sign and digits, a value
  // no double holds exactly, and an exact value spelled otherwise than the writer would.
  // 9007199254740993 is 2^53 + 1 and would round to an even neighbour. 1000000000000000000000 is
  // exact, but its written form is 1e+21, so the digits alone are refused.
  const std::pair<std::string, std::string> cases[] = {
      {"", " is not an integer literal"},
      {"+", "+ is not an integer literal"},
      {"-", "- is not an integer literal"},
      {"1.5", "1.5 is not an integer literal"},
      {"++1", "++1 is not an integer literal"},
      {"1e3", "1e3 is not an integer literal"},
      {" 1", " 1 is not an integer literal"},
      {"9007199254740993", "9007199254740993" + beyond},
      {"-9007199254740993", "-9007199254740993" + beyond},
      {"123456789012345678901", "123456789012345678901" + beyond},
      {digits320, digits320.substr(0, 40) + "\xE2\x80\xA6" + beyond},
      {"1" + std::string(309, '0'), "1" + std::string(39, '0') + "\xE2\x80\xA6" + beyond},
      {"00", "00 is not written in canonical form; write 0"},
      {"-00", "-00 is not written in canonical form; write 0"},
      {"007", "007 is not written in canonical form; write 7"},
      {"-007", "-007 is not written in canonical form; write -7"},
      {"+007", "+007 is not written in canonical form; write 7"},
      {"1000000000000000000000",
       "1000000000000000000000 is not written in canonical form; it is the number 1e+21, so write it with a "
       "fraction or an exponent"},
      {"018014398509481984", "018014398509481984 is not written in canonical form; write 18014398509481984"},
  };
  for (const auto& [literal, message] : cases) {
    auto r = check_integer_range(literal);
    ASSERT_FALSE(r.has_value()) << literal;
    EXPECT_EQ(r.error().code, "integer_out_of_range") << literal;
    EXPECT_EQ(r.error().message, message) << literal;
  }
  // 2^1023 has 308 digits and is held exactly, so only its form is refused.
  const std::string two_1023 =
      "898846567431157953864652595394512366808988489471153286367150405788663379027504815663542386612037680105"
      "60056939"
      "935696678829394884407208311246423715319737062188883946712432742638151109800623047059726541476042502884"
      "41907534"
      "1171231440736956555270413618581675255342293149119973622969239858152417678164812112068608";
  auto exact = check_integer_range(two_1023);
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(exact.error().message, two_1023.substr(0, 40) +
                                       "\xE2\x80\xA6 is not written in canonical form; it is the number "
                                       "8.98846567431158e+307, so write it with a fraction or an exponent");
  // The added zero is one of the 40 characters kept, so only 39 digits of the number follow it,
  // and the value named stays the same.
  auto big = check_integer_range("0" + two_1023);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, std::string("0").append(two_1023, 0, 39) +
                                     "\xE2\x80\xA6 is not written in canonical form; it is the number "
                                     "8.98846567431158e+307, so write it with a fraction or an exponent");
}

TEST(NumberFromF64, IntegralValuesBecomeIntegers) {
  auto three = number_from_f64(3.0);
  // The kind is read only after the result is known to hold a value, as && stops at a failure.
  ASSERT_TRUE(three && three->is_u64());
  EXPECT_EQ(three->as_u64(), 3u);
  auto minus = number_from_f64(-3.0);
  ASSERT_TRUE(minus && minus->is_i64());
  EXPECT_EQ(minus->as_i64(), -3);
  auto zero = number_from_f64(-0.0);
  ASSERT_TRUE(zero && zero->is_u64());
  EXPECT_EQ(zero->as_u64(), 0u);
  // 2^53 itself still becomes an integer; 2^60 below is whole too but is past the boundary and
  // stays a float.
  auto edge = number_from_f64(9007199254740992.0);
  ASSERT_TRUE(edge && edge->is_u64());
  auto big = number_from_f64(std::ldexp(1.0, 60));
  ASSERT_TRUE(big && big->is_f64());
  auto half = number_from_f64(0.5);
  ASSERT_TRUE(half && half->is_f64());

  const std::pair<double, std::string_view> refused[] = {
      {std::nan(""), "NaN is not a number ZU can hold"},
      {std::numeric_limits<double>::infinity(), "inf is not a number ZU can hold"},
      {-std::numeric_limits<double>::infinity(), "-inf is not a number ZU can hold"},
  };
  for (const auto& [x, message] : refused) {
    auto r = number_from_f64(x);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "non_finite_number");
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(LiteralExcerpt, CountsScalarValues) {
  const std::string forty(40, 'a');
  EXPECT_EQ(literal_excerpt(""), "");
  EXPECT_EQ(literal_excerpt(forty), forty);
  // The ellipsis replaces what was cut and comes on top of the 40 characters.
  EXPECT_EQ(literal_excerpt(forty + "b"), forty + "\xE2\x80\xA6");
  std::string accents;
  for (int i = 0; i < 41; ++i) accents += "\xC3\xA9";
  // Each accented letter takes two bytes, so the 40 that are kept fill 80 bytes; a cut by bytes
  // would fall after 20.
  EXPECT_EQ(literal_excerpt(accents), accents.substr(0, 80) + "\xE2\x80\xA6");
  std::string emoji;
  // Four bytes each, 160 in all, and still not shortened, since only 40 scalar values are counted.
  for (int i = 0; i < 40; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(literal_excerpt(emoji), emoji);
}

}  // namespace
}  // namespace zu::core
