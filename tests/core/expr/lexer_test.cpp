/*
 * Feeds source texts to the tokenizer and compares the outcome as plain strings: the whole token
 * list on success, the exact message on refusal. A last test covers the separate step that turns a
 * quoted token into its value, since the tokenizer itself leaves quotes and backslashes in the
 * token text. Positions are pinned throughout because error messages quote them.
 */
#include "core/expr/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zu::core {
namespace {

std::string describe(const std::vector<Token>& tokens) {
  // Indexed by the numeric value of the token kind, so the order here must match the order of the
  // enumerators; a new or moved kind needs the same change in this array.
  static constexpr const char* kKinds[] = {"num", "text", "sym", "name", "end"};
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    out += std::string(kKinds[static_cast<int>(t.kind)]) + ":" + t.text + "@" + std::to_string(t.position);
  }
  return out;
}

TEST(ExprLexer, TokenizesByTheFirstRuleThatApplies) {
  struct Case {
    std::string source;
    std::string tokens;
  };
  // Positions count characters, not bytes: in "é" + x the plus is at 4, although é takes two
  // bytes. A dot joins a number only when digits stand on both sides, so "1." and ".5" each split
  // in two. "007" passes as a number at this level; the parser is what refuses it.
  const std::vector<Case> cases = {
      {"", "end:@0"},
      {"   ", "end:@3"},
      {"a.b[0]", "name:a@0 sym:.@1 name:b@2 sym:[@3 num:0@4 sym:]@5 end:@6"},
      {"x>=1", "name:x@0 sym:>=@1 num:1@3 end:@4"},
      {"a<=b", "name:a@0 sym:<=@1 name:b@3 end:@4"},
      {"1.", "num:1@0 sym:.@1 end:@2"},
      {"1.5.2", "num:1.5@0 sym:.@3 num:2@4 end:@5"},
      {"1e3", "num:1@0 name:e3@1 end:@3"},
      {"-1", "sym:-@0 num:1@1 end:@2"},
      {".5", "sym:.@0 num:5@1 end:@2"},
      {"1.x", "num:1@0 sym:.@1 name:x@2 end:@3"},
      {"007", "num:007@0 end:@3"},
      {"true false null", "name:true@0 name:false@5 name:null@11 end:@15"},
      {"a&&b||c??d", "name:a@0 sym:&&@1 name:b@3 sym:||@4 name:c@6 sym:??@7 name:d@9 end:@10"},
      {"!a != b == c", "sym:!@0 name:a@1 sym:!=@3 name:b@6 sym:==@8 name:c@11 end:@12"},
      {"\t\n\v\f\r x_1", "name:x_1@6 end:@9"},
      {"f(a,b)*2/3+4",
       "name:f@0 sym:(@1 name:a@2 sym:,@3 name:b@4 sym:)@5 sym:*@6 num:2@7 sym:/@8 num:3@9 "
       "sym:+@10 num:4@11 end:@12"},
      {"'it\\'s'", "text:'it\\'s'@0 end:@7"},
      {"\"it's\"", "text:\"it's\"@0 end:@6"},
      {"\"é\" + x", "text:\"é\"@0 sym:+@4 name:x@6 end:@7"},
      {"'a\\\\' b", "text:'a\\\\'@0 name:b@6 end:@7"},
  };
  for (const auto& c : cases) {
    auto tokens = tokenize(c.source);
    // Stops the test before the result is dereferenced; the streamed error() is evaluated only
    // when the assertion fails.
    ASSERT_TRUE(tokens) << c.source << ": " << tokens.error();
    EXPECT_EQ(describe(*tokens), c.tokens) << c.source;
  }
}

TEST(ExprLexer, RefusesWithTheOffendingCharacterAndItsCharacterPosition) {
  struct Case {
    std::string source;
    std::string message;
  };
  // An unclosed literal is reported at its opening quote, not at the end of the source. Quoted
  // text in a message switches to double quotes when it holds a single quote and no double one,
  // and shows backslashes and newlines escaped. A backslash before a newline does not continue a
  // literal, so that literal is refused as a whole.
  const std::vector<Case> cases = {
      {"x> =1", "unexpected '=' at 3 in 'x> =1'"},
      {"a # b", "unexpected '#' at 2 in 'a # b'"},
      {"\"é\" + #", "unexpected '#' at 6 in '\"é\" + #'"},
      {"x + é", "unexpected 'é' at 4 in 'x + é'"},
      {"'abc", "unexpected \"'\" at 0 in \"'abc\""},
      {"x + \"abc", "unexpected '\"' at 4 in 'x + \"abc'"},
      {"'ab\\", "unexpected \"'\" at 0 in \"'ab\\\\\""},
      {"'a\\\nb'", "unexpected \"'\" at 0 in \"'a\\\\\\nb'\""},
      {"a = b", "unexpected '=' at 2 in 'a = b'"},
      {"a & b", "unexpected '&' at 2 in 'a & b'"},
      {"a | b", "unexpected '|' at 2 in 'a | b'"},
      {"a ? b", "unexpected '?' at 2 in 'a ? b'"},
      {"{a}", "unexpected '{' at 0 in '{a}'"},
      {"a:b", "unexpected ':' at 1 in 'a:b'"},
      {"$x", "unexpected '$' at 0 in '$x'"},
      {"5 % 2", "unexpected '%' at 2 in '5 % 2'"},
  };
  for (const auto& c : cases) {
    auto tokens = tokenize(c.source);
    ASSERT_FALSE(tokens) << c.source;
    EXPECT_EQ(tokens.error(), c.message) << c.source;
  }
}

TEST(ExprLexer, UnescapesTextLiteralsWithoutTranslation) {
  struct Case {
    std::string token;
    std::string value;
  };
  // A backslash is dropped and the next character kept as it is, so \n becomes the letter n and
  // not a newline. A backslash with nothing after it inside the quotes stays.
  const std::vector<Case> cases = {
      {"'it\\'s'", "it's"},
      {"'a\\nb'", "anb"},
      {"'a\\tb'", "atb"},
      {"'a\\\\b'", "a\\b"},
      {"\"say \\\"hi\\\"\"", "say \"hi\""},
      {"''", ""},
      {"'line\nfeed'", "line\nfeed"},
      {"'\\é'", "é"},
      {"'x\\'", "x\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_text_literal(c.token), c.value) << c.token;
}

}  // namespace
}  // namespace zu::core
