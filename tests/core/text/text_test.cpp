/*
 * Checks the helpers that make text fit to show or to read: quoting and escaping, Python-style
 * printing of JSON values, decoding of bytes, removal of HTML comments and clipping by characters.
 * Tables of input and expected text drive much of it; the set of escaped characters is also
 * compared, code point by code point, with ICU's Unicode data.
 */
#include "core/text/text.hpp"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

namespace zu::core {
namespace {

// Gives the UTF-8 bytes of one code point, for characters that would be hard to see in the source.
std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {"\x07", "'\\x07'"},
      {std::string(1, '\0'), "'\\x00'"},
      {"\x1f\x7f", "'\\x1f\\x7f'"},
      {utf8(0x85), "'\\x85'"},
      {utf8(0x9F), "'\\x9f'"},
      {utf8(0xA0), "'\\xa0'"},
      {utf8(0xAD), "'\\xad'"},
      {"é", "'é'"},
      {"中", "'中'"},
      {"😀", "'😀'"},
      {utf8(0x200B), "'\\u200b'"},
      {utf8(0x2028), "'\\u2028'"},
      {utf8(0xFEFF), "'\\ufeff'"},
      {utf8(0xFFFE), "'\\ufffe'"},
      {utf8(0x1FFFF), "'\\U0001ffff'"},
      {utf8(0xE0041), "'\\U000e0041'"},
      {utf8(0x10FFFD), "'\\U0010fffd'"},
      // Unassigned code points are shown as themselves.
      {utf8(0x0378), "'" + utf8(0x0378) + "'"},
      {"a\xff"
       "b",
       "'a\\xffb'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

// The escaped set above U+009F is exactly the format characters, space separators, line and paragraph
// separators, private use and noncharacters of the Unicode database.
TEST(Quote, EscapedSetMatchesUnicodeCategories) {
  int mismatches = 0;
  for (char32_t c = 0xA0; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters of their own and have no UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const auto cat = u_charType(static_cast<UChar32>(c));
    // The mask ignores the lowest bit and the plane, so it finds the last two code points of each
    // plane, such as U+FFFE and U+1FFFF.
    const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    const bool want = noncharacter || cat == U_FORMAT_CHAR || cat == U_SPACE_SEPARATOR ||
                      cat == U_LINE_SEPARATOR || cat == U_PARAGRAPH_SEPARATOR || cat == U_PRIVATE_USE_CHAR;
    // The count goes up only on a mismatch, because && stops before it otherwise. The first nine
    // are listed, and the check below still sees the full count.
    if (quote_escapes(c) != want && ++mismatches < 10)
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(OutsideText, QuotedOrEscapedWhereATerminalWouldObeyIt) {
  // A name is shown as it is when nothing in it is escaped, else quoted whole.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"runs/one", "runs/one"},
      {"it's é", "it's é"},
      {"\x01\x1b[31mred", "'\\x01\\x1b[31mred'"},
      {"a\nb", "'a\\nb'"},
      {"bad\xff", "'bad\xef\xbf\xbd'"},
  };
  // it's é stays bare although quote would wrap it, since only an escape calls for quotes. Where
  // quote writes \xff for a byte that is not UTF-8, the result here has U+FFFD inside the quotes.
  for (const auto& [in, out] : names) EXPECT_EQ(quote_if_needed(in), out) << in;
  // A whole message keeps its lines and tabs; every other control and every byte that is not UTF-8
  // becomes an escape, text around it untouched.
  const std::pair<std::string_view, std::string_view> messages[] = {
      {"plain\tline\nnext", "plain\tline\nnext"},
      {"x \x1b]0;title\x07 y", "x \\x1b]0;title\\x07 y"},
      {"\xc2\x9b" "2J é", "\\x9b2J é"},
      {"cut \x9b", "cut \\x9b"},
      {"del\x7f", "del\\x7f"},
  };
  // U+009B encoded in two bytes and a lone 0x9b byte both come out as \x9b, so the result does not
  // tell them apart.
  for (const auto& [in, out] : messages) EXPECT_EQ(escape_controls(in), out) << in;
}

TEST(JsonRepr, PythonLiterals) {
  JsonObject o;
  o.emplace("a", nullptr);
  EXPECT_EQ(json_repr(o), "{'a': None}");
  EXPECT_EQ(json_repr(JsonList{1, JsonValue::float_unchecked(2.5), true}), "[1, 2.5, True]");
  JsonObject nested;
  nested.emplace("z", JsonList{});
  nested.emplace("it's", JsonObject{});
  nested.emplace("n", -3);
  // Members print in the order they were added, and keys are quoted by the same rule as quote, so
  // it's gets double quotes.
  EXPECT_EQ(json_repr(nested), "{'z': [], \"it's\": {}, 'n': -3}");
  EXPECT_EQ(json_repr(false), "False");
  EXPECT_EQ(json_repr("abc"), "'abc'");
}

TEST(TextFromBytes, DecodesAndDropsOneByteOrderMark) {
  // The literal is split after the mark because the a would otherwise be read as part of the hex
  // escape before it.
  EXPECT_EQ(text_from_bytes("\xEF\xBB\xBF"
                            "a",
                            "f")
                .value(),
            "a");
  EXPECT_EQ(text_from_bytes("\xEF\xBB\xBF", "f").value(), "");
  // Only the first mark is dropped; a second one counts as content.
  EXPECT_EQ(text_from_bytes("\xEF\xBB\xBF\xEF\xBB\xBF"
                            "a",
                            "f")
                .value(),
            "\xEF\xBB\xBF"
            "a");
  EXPECT_EQ(text_from_bytes("plain é", "f").value(), "plain é");
  // In turn: a byte that never occurs in UTF-8, an overlong zero, a surrogate, a code point above
  // U+10FFFF, and a sequence cut short.
  const char* bad[] = {"\xFF", "a\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\xE2\x82"};
  for (const char* b : bad) {
    ASSERT_FALSE(text_from_bytes(b, "notes/p.md")) << b;
    EXPECT_EQ(text_from_bytes(b, "notes/p.md").error(), "notes/p.md is not UTF-8 text");
  }
}

TEST(StripHtmlComments, Table) {
  struct Case {
    std::string in, want;
  };
  // A comment takes one line feed directly after it along, no more, so a blank line leaves one
  // line feed. It ends at the first -->, which is why the nested case keeps its tail. That end
  // must come after the full <!--, so <!--> does not close itself. An opening without an end stays
  // in the text.
  const Case cases[] = {
      {"a<!-- x -->\nb<!--y-->\nc", "abc"},
      {"keep <!-- open", "keep <!-- open"},
      {"a<!-- x -->b", "ab"},
      {"a<!-- x -->\n\nb", "a\nb"},
      {"<!-- a <!-- b --> c -->", " c -->"},
      {"<!---->x", "x"},
      {"<!-->x-->y", "y"},
      {"one <!-- a --> two <!-- b", "one  two <!-- b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html_comments(c.in), c.want) << c.in;
}

TEST(TextHelpers, UnexpectedCharAndFirstSegment) {
  // The position is printed as passed, not looked up in the text.
  EXPECT_EQ(unexpected_char(U'#', 3, "a #b"), "unexpected '#' at 3 in 'a #b'");
  EXPECT_EQ(unexpected_char(U'\'', 0, "'"), "unexpected \"'\" at 0 in \"'\"");
  EXPECT_EQ(first_segment("image/png"), "image");
  EXPECT_EQ(first_segment("abc"), "abc");
  EXPECT_EQ(first_segment("/x"), "");
  EXPECT_EQ(first_segment("a/b/c"), "a");
}

TEST(ClipText, CountsCharactersNotBytes) {
  const struct {
    std::string text;
    std::size_t count;
    std::string want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 10, "abc"},
      {"", 2, ""},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},             // two-byte characters stay whole
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},    // one four-byte character
      {"a\xFF\xFE" "b", 3, "a\xFF\xFE"},                 // stray bytes count one each
      {"\xE2\x82", 1, "\xE2"},                         // a cut sequence is its bytes
  };
  // A count beyond the end returns the whole text, as with abc and 10.
  for (const auto& c : cases) EXPECT_EQ(clip_text(c.text, c.count), c.want) << c.text;
  // The three characters take two, one and four bytes, so a byte count would give 7.
  EXPECT_EQ(character_count("\xC3\xA9t\xF0\x9F\x98\x80"), 3u);
}

}  // namespace
}  // namespace zu::core
