// One-line display JSON and the cut of outside text.

#include <gtest/gtest.h>

#include "cli/print/display_text.hpp"

namespace zu::cli {
namespace {

TEST(DisplayJson, Table) {
  struct Case {
    const char* json;
    const char* shown;
  };
  const Case cases[] = {
      {R"({"b":1,"a":"é"})", R"({"a": "\u00e9", "b": 1})"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"(["\t\u000b\u007f",null,true,-2,1.5])", R"(["\t\u000b\u007f", null, true, -2, 1.5])"},
      {R"("😀 \"q\" \\")", R"("\ud83d\ude00 \"q\" \\")"},
      {R"({"x":{"z":[1,{"b":2,"a":3}]}})", R"({"x": {"z": [1, {"a": 3, "b": 2}]}})"},
  };
  for (const auto& c : cases) {
    auto v = core::parse_json(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(display_json(*v), c.shown) << c.json;
  }
}

TEST(SanitizeDisplayText, DropsControlsAndCountsOnlyKeptCharacters) {
  // The newlines use up none of the limit of 3, so a, b and c all fit and only d is cut.
  EXPECT_EQ(sanitize_display_text("a\nb\nc\nd\n", 3), "abc");
  EXPECT_EQ(sanitize_display_text("é\u0085ü\x7f!", 10), "éü!");
  // The limit counts characters, not bytes: é takes two bytes in UTF-8, yet a limit of 2 keeps
  // both h and é whole.
  EXPECT_EQ(sanitize_display_text("héllo", 2), "hé");
  EXPECT_EQ(sanitize_display_text("", 5), "");
}

}  // namespace
}  // namespace zu::cli
