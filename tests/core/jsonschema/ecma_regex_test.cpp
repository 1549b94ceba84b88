// ECMA-262 patterns on PCRE2: the constructs the two engines read differently.

#include <gtest/gtest.h>

#include "core/jsonschema/ecma_regex.hpp"

namespace zu::core {
namespace {

TEST(EcmaRegex, MatchesAsEcmaScriptDoes) {
  struct Case {
    std::string_view pattern, text;
    bool matches;
  } cases[] = {
      {"^abc$", "abc", true},
      {"^abc$", "abc\n", false},  // $ is the end of the text only
      {"^.$", "\n", false},
      {"^.$", "\r", false},
      {"^.$", "\xe2\x80\xa8", false},  // U+2028
      {"^.$", "\v", true},
      {"^.$", "\xf0\x9f\x98\x80", true},  // one code point, not two units
      {"^[^]$", "\n", true},
      {"[]", "a", false},
      {"^\\s$", "\xc2\xa0", true},        // U+00A0
      {"^\\s$", "\xef\xbb\xbf", true},    // U+FEFF
      {"^\\S$", "\xe2\x80\x83", false},   // U+2003
      {"^[\\s]$", "\xe3\x80\x80", true},  // U+3000 inside a class
      {"^\\d$", "\xd9\xa3", false},       // ARABIC-INDIC DIGIT THREE
      {"^\\w$", "\xc3\xa9", false},
      {"^\\v$", "\v", true},
      {"^\\cJ$", "\n", true},
      {"^\\x41$", "A", true},
      {"^\\u00e9$", "\xc3\xa9", true},
      {"^\\uD83D\\uDE00$", "\xf0\x9f\x98\x80", true},
      {"^\\u{1F600}$", "\xf0\x9f\x98\x80", true},
      {"^\\p{Letter}+$", "\xc3\xa9t\xc3\xa9", true},
      {"^\\p{Lu}$", "a", false},
      {"^[[]$", "[", true},
      {"^[[:alpha:]]+$", "a", false},  // no POSIX classes in ECMA-262
      {"^[\\b]$", "\b", true},
      {"(?<year>\\d{4})-\\k<year>", "2020-2020", true},
      {"(?<=a)b", "ab", true},
      {"a{2}", "aa", true},
      {"\\/", "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.text));
    auto re = EcmaRegex::compile(c.pattern);
    ASSERT_TRUE(re) << re.error();
    EXPECT_EQ(re->search(c.text) == RegexOutcome::Match, c.matches);
  }
}

TEST(EcmaRegex, RefusesWhatIsNotEcmaScript) {
  for (std::string_view p : {"\\a", "\\e", "\\Z", "\\A", "(?i)a", "(?P<n>a)", "[a", "a\\", "\\u12", "\\c1",
                             "\\uD83D", "(", "a{2,1}", "\\01"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(EcmaRegex::compile(p));
  }
}

TEST(EcmaRegex, CatastrophicBacktrackingHitsTheLimit) {
  auto re = EcmaRegex::compile("^(a|a)*$", 10'000);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->search(std::string(64, 'a') + "b"), RegexOutcome::Limit);
  EXPECT_EQ(re->search("aaa"), RegexOutcome::Match);
}

}  // namespace
}  // namespace zu::core
