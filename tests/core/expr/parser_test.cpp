/*
 * Parses expression texts and checks the resulting tree, the refusal messages, the number rules
 * and the size limits. Trees are compared through their printed form, which puts parentheses
 * around each operator and thereby makes grouping visible. Refusals are compared word for word,
 * including those that come up from the tokenizer or from the shared integer check. The limit
 * tests build their sources by repetition to land exactly on either side of each bound.
 */
#include "core/expr/parser.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/json/json.hpp"

namespace zu::core {
namespace {

TEST(ExprParser, GroupsByBindingPowerAndAssociativity) {
  struct Case {
    std::string source;
    std::string tree;
  };
  const std::vector<Case> cases = {
      {"a + b * c", "(a + (b * c))"},
      {"a - b - c", "((a - b) - c)"},
      {"a / b * c", "((a / b) * c)"},
      {"a ?? b ?? c", "(a ?? (b ?? c))"},
      {"a || b && c", "(a || (b && c))"},
      {"a ?? b || c", "(a ?? (b || c))"},
      {"a || b ?? c", "((a || b) ?? c)"},
      {"!a == b", "((!a) == b)"},
      {"-a.b[0]", "(-a.b[0])"},
      {"!x[0]", "(!x[0])"},
      {"a < b < c", "((a < b) < c)"},
      {"a == b != c", "((a == b) != c)"},
      {"a < b == c >= d", "((a < b) == (c >= d))"},
      {"(a + b) * c", "((a + b) * c)"},
      {"steps.x.outputs.*.image", "steps.x.outputs.*.image"},
      {"-1", "(-1)"},
      {"--1", "(-(-1))"},
      {"-a * b", "((-a) * b)"},
      {"len()", "len()"},
      {"concat(a, b + 1, 'c')", "concat(a, (b + 1), 'c')"},
      {"len(x).y[1]", "len(x).y[1]"},
      {"(a).b", "a.b"},
      {"a.true", "a.true"},
      {"foo", "foo"},
      {"True", "True"},
      {"null", "null"},
      {"7.50 + 00.5", "(7.5 + 0.5)"},
      {"'it\\'s'", "\"it's\""},
      {"a[b[c]]", "a[b[c]]"},
  };
  for (const auto& c : cases) {
    auto expr = parse_expr(c.source);
    ASSERT_TRUE(expr) << c.source << ": " << expr.error();
    EXPECT_EQ(expr_to_string(*expr), c.tree) << c.source;
  }
}

TEST(ExprParser, RefusesWithItsMessages) {
  struct Case {
    std::string source;
    std::string message;
  };
  // A function name is checked before its arguments are read, so "foo(1 +" complains about foo and
  // not about the missing operand. The end of the source appears as an empty text at its position,
  // such as 3 for "a +". After a dot a name is only a field, which is why the parenthesis in
  // "a.len()" is refused.
  const std::vector<Case> cases = {
      {"len(a,)", "unexpected ')' at 6 in 'len(a,)'"},
      {"len(a b)", "expected ')' at 6 in 'len(a b)'"},
      {"foo(1)",
       "foo() is not an expression function; write a node for it (functions: accepted, concat, contains, "
       "digest, "
       "facts, join, len, lookup, max, min, stem)"},
      {"Len(1)",
       "Len() is not an expression function; write a node for it (functions: accepted, concat, contains, "
       "digest, "
       "facts, join, len, lookup, max, min, stem)"},
      {"foo(1 +",
       "foo() is not an expression function; write a node for it (functions: accepted, concat, "
       "contains, digest, facts, join, len, lookup, max, min, stem)"},
      {"a +", "unexpected '' at 3 in 'a +'"},
      {"(a", "expected ')' at 2 in '(a'"},
      {"a[1", "expected ']' at 3 in 'a[1'"},
      {"a b", "unexpected 'b' at 2 in 'a b'"},
      {"[1, 2]", "unexpected '[' at 0 in '[1, 2]'"},
      {"a.1", "expected a field name at 2 in 'a.1'"},
      {"a.", "expected a field name at 2 in 'a.'"},
      {"a..b", "expected a field name at 2 in 'a..b'"},
      {"true(1)", "unexpected '(' at 4 in 'true(1)'"},
      {"1e3", "unexpected 'e3' at 1 in '1e3'"},
      {"a.len()", "unexpected '(' at 5 in 'a.len()'"},
      {"", "unexpected '' at 0 in ''"},
      {")", "unexpected ')' at 0 in ')'"},
      {"*a", "unexpected '*' at 0 in '*a'"},
      {"a # b", "unexpected '#' at 2 in 'a # b'"},
      {"\"x\" b", "unexpected 'b' at 4 in '\"x\" b'"},
  };
  for (const auto& c : cases) {
    auto expr = parse_expr(c.source);
    ASSERT_FALSE(expr) << c.source;
    EXPECT_EQ(expr.error(), c.message) << c.source;
  }
}

TEST(ExprParser, NumbersPassTheIntegerCheckOrReadAsFloats) {
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a lambda
  // that returns a double.
  auto number_of = [](std::string_view text) {
    auto expr = parse_expr(text);
    EXPECT_TRUE(expr) << text;
    return std::get<double>(std::get<LiteralNode>(expr->node).value);
  };
  // This is 2^53, which is still accepted. The next integer, tried below, has no exact double and
  // is refused.
  EXPECT_EQ(number_of("9007199254740992"), 9007199254740992.0);
  EXPECT_EQ(number_of("0"), 0.0);
  EXPECT_EQ(number_of("0.1"), 0.1);
  auto refused = [](std::string_view text) {
    auto expr = parse_expr(text);
    EXPECT_FALSE(expr) << text;
    return expr ? std::string() : expr.error();
  };
  // The refusals are the shared integer check's, unchanged.
  EXPECT_EQ(refused("007"), check_integer_range("007").error().message);
  EXPECT_EQ(refused("9007199254740993"), check_integer_range("9007199254740993").error().message);
  // Rules out that the comparison for "007" held merely because both texts were empty.
  EXPECT_FALSE(refused("007").empty());
  // A fraction takes the number past the integer check, and 400 digits are far above the largest
  // double, about 1.8e308. The message quotes only the first 40 characters.
  const std::string huge = std::string(400, '9') + ".5";
  EXPECT_EQ(refused(huge), "the number " + std::string(40, '9') + "… is too large");
  EXPECT_EQ(refused("1" + std::string(310, '0') + ".0"),
            "the number 1" + std::string(39, '0') + "… is too large");
  // Tiny values are not too large.
  EXPECT_EQ(number_of("0." + std::string(400, '0') + "1"), 0.0);
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += piece;
  return out;
}

TEST(ExprParser, LimitsPartsHeightAndDepth) {
  const std::string height_message =
      "the expression is nested too deeply: more than 128 operations inside one another (each operator of a "
      "chain "
      "like `a + b + c` holds the one before it); split it";
  const std::string depth_message =
      "the expression is nested too deeply: more than 256 levels of parentheses, operators and calls";
  const std::string parts_message = "the expression is too long: it has more than 10000 parts";

  // Height: 127 chained additions pass, 128 fail; the same for prefix minus.
  EXPECT_TRUE(parse_expr("a" + repeat(" + a", 127)));
  // A lone name already has height 1, so 127 additions reach 128, the highest value allowed, and
  // one more exceeds it.
  EXPECT_EQ(parse_expr("a" + repeat(" + a", 128)).error(), height_message);
  EXPECT_TRUE(parse_expr(repeat("-", 127) + "a"));
  EXPECT_EQ(parse_expr(repeat("-", 128) + "a").error(), height_message);
  EXPECT_TRUE(parse_expr("a" + repeat(".b", 127)));
  EXPECT_EQ(parse_expr("a" + repeat(".b", 128)).error(), height_message);

  // Depth: 255 parentheses around a name pass, 256 fail; parentheses add no height.
  EXPECT_TRUE(parse_expr(repeat("(", 255) + "a" + repeat(")", 255)));
  // As 256 parentheses already fail, the name inside the innermost pair must take up a level too.
  EXPECT_EQ(parse_expr(repeat("(", 256) + "a" + repeat(")", 256)).error(), depth_message);
  EXPECT_EQ(parse_expr(repeat("len(", 300) + "a" + repeat(")", 300)).error(), depth_message);

  // Parts: groups of 50 leaves (99 parts, height 50), 50 groups to a half (4999 parts, height 99), two
  // halves make 9999 parts at height 100.
  const std::string group = "(a" + repeat(" + a", 49) + ")";
  const std::string half = "(" + group + repeat(" + " + group, 49) + ")";
  const std::string whole = half + " * " + half;
  EXPECT_TRUE(parse_expr(whole));
  EXPECT_TRUE(parse_expr("-" + whole));  // exactly 10000 parts
  EXPECT_EQ(parse_expr("--" + whole).error(), parts_message);
  // The operator and the name add one part each, giving 9999 + 2 = 10001.
  EXPECT_EQ(parse_expr(whole + " + a").error(), parts_message);
}

}  // namespace
}  // namespace zu::core
