// The program's own readers of time-outs, counts and ports.

#include <gtest/gtest.h>

#include "cli/cli/value_parsers.hpp"

namespace zu::cli {
namespace {

// Feeds tables of texts to the parsers and checks the exact value for accepted text and, where
// callers show it, the exact message for refused text. The tables sit at the edges: largest 64-bit
// values, signs, blanks and empty text.
TEST(ParseTimeout, Accepted) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"30s", 30}, {"5m", 300}, {"2h", 7200}, {"007s", 7}, {"18446744073709551615s", 18446744073709551615u}};
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_timeout(text), seconds) << text;
}

TEST(ParseTimeout, Refused) {
  // The last three overflow 64 bits. 307445734561825861m would be 18446744073709551660 seconds, 45
  // above the largest value, while one minute less still fits.
  for (std::string text : {"0s", "s", "5", "5x", "5M", "+5s", "-5s", "1.5h", " 5s", "", "5124095576030432h",
                           "18446744073709551616s", "307445734561825861m"}) {
    auto t = parse_timeout(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error(), "timeout uses a positive integer followed by s, m or h");
  }
}

TEST(ParseCount, Table) {
  // A leading plus is allowed for counts and ports, unlike for time-outs, but it needs a digit
  // after it.
  EXPECT_EQ(parse_count("+20"), 20u);
  EXPECT_EQ(parse_count("0"), 0u);
  EXPECT_EQ(parse_count("010"), 10u);  // decimal, never octal
  EXPECT_EQ(parse_count("18446744073709551615"), 18446744073709551615u);
  for (std::string text : {"20 ", "-1", "+", "", "0x10", "1e3", "18446744073709551616"})
    EXPECT_FALSE(parse_count(text).has_value()) << text;
  EXPECT_EQ(parse_count("").error(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_count("18446744073709551616").error(), "number too large to fit in target type");
}

TEST(ParsePort, Table) {
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("+80"), 80);
  EXPECT_EQ(parse_port("65536").error(), "65536 is not in 0..=65535");
  for (std::string text : {"-1", "abc", "", "99999999999999999999999"})
    EXPECT_FALSE(parse_port(text).has_value()) << text;
}

TEST(NegativeNumbers, Recognised) {
  // Digits on one side of the point are enough, a point alone is not, and an exponent needs
  // digits. A sign in front is refused.
  for (std::string text : {"1", "0.5", ".5", "1.", "1e3", "2E-2"})
    EXPECT_TRUE(is_unsigned_decimal_number(text));
  for (std::string text : {"", "x", ".", "1e", "1-", "-1", "1.2.3"})
    EXPECT_FALSE(is_unsigned_decimal_number(text));
}

}  // namespace
}  // namespace zu::cli
