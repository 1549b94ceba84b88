#include "core/yaml/scalars.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zu::core {
namespace {

struct ValueCase {
  std::string_view text;
  JsonValue want;
};

TEST(YamlPlainScalar, ValuesByRule) {
  const ValueCase cases[] = {
      {"", nullptr},
      {"~", nullptr},
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"+7", 7},
      {"-12", -12},
      {"9007199254740992", 9007199254740992ULL},
      {"0.5", JsonValue::float_unchecked(0.5)},
      {"-0.5", JsonValue::float_unchecked(-0.5)},
      {"1e3", 1000},
      {"1.0", 1},
      {"1.5", JsonValue::float_unchecked(1.5)},
      {"1e16", JsonValue::float_unchecked(1e16)},
      {".5", JsonValue::float_unchecked(0.5)},
      {"5.", 5},
      {"+1.5", JsonValue::float_unchecked(1.5)},
      {"1E-2", JsonValue::float_unchecked(0.01)},
      {"1e-400", 0},
      {"-1e-400", 0},
      {"-0.0", 0},
      {"4e-320", JsonValue::float_unchecked(4e-320)},
      {"1.7976931348623157e308", JsonValue::float_unchecked(1.7976931348623157e308)},
      // texts, exactly as written
      {"y", "y"},
      {"n", "n"},
      {"NaN", "NaN"},
      {"inf", "inf"},
      {"+.nan", "+.nan"},
      {"Infinity", "Infinity"},
      {"0x", "0x"},
      {"0xZZ", "0xZZ"},
      {"12ab", "12ab"},
      {"1.2.3", "1.2.3"},
      {".", "."},
      {"1e", "1e"},
      {"+", "+"},
      {"-", "-"},
      {"snake_case", "snake_case"},
      {"_", "_"},
      {"1:", "1:"},
      {":30", ":30"},
      {"a:b", "a:b"},
      {"2024-1-5", "2024-1-5"},
      {"2024-01-15T10:00", "2024-01-15T10:00"},
      {"2024-01-15T10:00:00X", "2024-01-15T10:00:00X"},
      {"2024-01-15T10:00:00+1:2", "2024-01-15T10:00:00+1:2"},
      {"hello world", "hello world"},
  };
  for (const auto& c : cases) {
    auto got = resolve_plain_scalar(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(plain_scalar_is_text(c.text), c.want.is_text()) << c.text;
  }
}

struct RefusalCase {
  std::string_view text;
  std::string_view code;
  std::string_view detail;  // the lint description, or a part of the message
};

TEST(YamlPlainScalar, Refusals) {
  constexpr std::string_view word = "a word that YAML 1.1 or another letter case reads as a boolean or null";
  constexpr std::string_view zero = "a number with a leading zero";
  constexpr std::string_view radix = "a hexadecimal, octal or binary number";
  constexpr std::string_view underscores = "a number once its underscores are removed";
  constexpr std::string_view sexagesimal = "a sexagesimal number";
  constexpr std::string_view inf = "an infinity or NaN";
  constexpr std::string_view date = "a date or timestamp";
  const RefusalCase cases[] = {
      {"Null", "ambiguous_scalar", word},
      {"NULL", "ambiguous_scalar", word},
      {"nUll", "ambiguous_scalar", word},
      {"True", "ambiguous_scalar", word},
      {"FALSE", "ambiguous_scalar", word},
      {"yes", "ambiguous_scalar", word},
      {"No", "ambiguous_scalar", word},
      {"ON", "ambiguous_scalar", word},
      {"off", "ambiguous_scalar", word},
      {"007", "ambiguous_scalar", zero},
      {"-01", "ambiguous_scalar", zero},
      {"00.5", "ambiguous_scalar", zero},
      {"00e1", "ambiguous_scalar", zero},
      {"0x1F", "ambiguous_scalar", radix},
      {"0o17", "ambiguous_scalar", radix},
      {"0b101", "ambiguous_scalar", radix},
      {"-0x1f", "ambiguous_scalar", radix},
      {"0x_1", "ambiguous_scalar", radix},
      {"1_000", "ambiguous_scalar", underscores},
      {"1_000.5", "ambiguous_scalar", underscores},
      {"_1", "ambiguous_scalar", underscores},
      {"1_2:30", "ambiguous_scalar", underscores},
      {"0x1_F_", "ambiguous_scalar", radix},
      {"1:30", "ambiguous_scalar", sexagesimal},
      {"12:30:45", "ambiguous_scalar", sexagesimal},
      {"1:2.5", "ambiguous_scalar", sexagesimal},
      {"-1:99", "ambiguous_scalar", sexagesimal},
      {".inf", "ambiguous_scalar", inf},
      {"-.Inf", "ambiguous_scalar", inf},
      {"+.INF", "ambiguous_scalar", inf},
      {".NaN", "ambiguous_scalar", inf},
      {"2024-01-15", "ambiguous_scalar", date},
      {"2024-1-5T9:30:00", "ambiguous_scalar", date},
      {"2024-01-15 10:00:00.5 +02:00", "ambiguous_scalar", date},
      {"2024-01-15t10:00:00Z", "ambiguous_scalar", date},
      {"2024-01-15 \t10:00:00. Z", "ambiguous_scalar", date},
      {"2024-01-15T10:00:00-5", "ambiguous_scalar", date},
      {"1e400", "number_overflow", "number 1e400 overflows to infinity"},
      {"-1e999", "number_overflow", "number -1e999 overflows to infinity"},
      {"1.7976931348623159e308", "number_overflow", "overflows to infinity"},
      {"9007199254740993", "integer_out_of_range", "beyond the integers"},
  };
  for (const auto& c : cases) {
    auto got = resolve_plain_scalar(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().code, c.code) << c.text;
    EXPECT_NE(got.error().message.find(c.detail), std::string::npos) << c.text << ": " << got.error().message;
    EXPECT_FALSE(plain_scalar_is_text(c.text)) << c.text;
  }
}

TEST(YamlPlainScalar, AmbiguousMessageQuotesTheText) {
  auto got = resolve_plain_scalar("yes");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(
      got.error().message,
      "plain scalar 'yes' is ambiguous (a word that YAML 1.1 or another letter case reads as a boolean or "
      "null); quote it");
}

TEST(YamlPlainScalar, Forms) {
  EXPECT_EQ(decimal_form("007"), DecimalForm::LeadingZero);
  EXPECT_EQ(decimal_form("-01.5"), DecimalForm::LeadingZero);
  EXPECT_EQ(decimal_form("0"), DecimalForm::Decimal);
  EXPECT_EQ(decimal_form("-0"), DecimalForm::Decimal);
  EXPECT_EQ(decimal_form("0.5"), DecimalForm::Decimal);
  EXPECT_EQ(decimal_form("1e+5"), DecimalForm::Decimal);
  EXPECT_EQ(decimal_form("1e+"), DecimalForm::None);
  EXPECT_EQ(decimal_form("1.5x"), DecimalForm::None);
  EXPECT_EQ(decimal_form("+-1"), DecimalForm::None);
  EXPECT_TRUE(is_radix_integer("0B1_0"));
  EXPECT_FALSE(is_radix_integer("0o8"));
  EXPECT_FALSE(is_radix_integer("00x1"));
  EXPECT_TRUE(is_sexagesimal("190:20:30"));
  EXPECT_FALSE(is_sexagesimal("1::2"));
  EXPECT_FALSE(is_sexagesimal("12"));
  EXPECT_FALSE(is_date_or_timestamp("2024-01-1"));
  EXPECT_FALSE(is_date_or_timestamp("2024-01-15T10:00:00+02:0"));
}

TEST(YamlTimestampDigits, OneOrTwoDigits) {
  std::size_t at = 0;
  EXPECT_TRUE(take_timestamp_digits("9:", at, 1));
  EXPECT_EQ(at, 1u);
  at = 0;
  EXPECT_FALSE(take_timestamp_digits("9:", at, 2));
  EXPECT_EQ(at, 0u);
  for (int least : {1, 2}) {
    at = 0;
    EXPECT_TRUE(take_timestamp_digits("123", at, least));
    EXPECT_EQ(at, 2u);
  }
  at = 0;
  EXPECT_FALSE(take_timestamp_digits("a1", at, 1));
  at = 2;
  EXPECT_FALSE(take_timestamp_digits("12", at, 1));
  EXPECT_EQ(at, 2u);
}

}  // namespace
}  // namespace zu::core
