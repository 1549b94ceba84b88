#include "core/yaml/writer.hpp"

#include <gtest/gtest.h>

#include "core/yaml/loader.hpp"

namespace zu::core {
namespace {

std::string written(const JsonValue& v) {
  auto text = write_yaml(v);
  EXPECT_TRUE(text.has_value()) << text.error().message;
  return text ? *text : std::string();
}

JsonObject object(std::initializer_list<std::pair<std::string, JsonValue>> members) {
  JsonObject o;
  for (const auto& [k, v] : members) o.emplace(k, v);
  return o;
}

TEST(YamlWrite, BlockLayout) {
  JsonValue doc =
      object({{"a", 1}, {"b", JsonList{1, object({{"c", "x"}, {"d", JsonList{}}})}}, {"e", JsonObject{}}});
  EXPECT_EQ(written(doc), "a: 1\nb:\n  - 1\n  - c: x\n    d: []\ne: {}\n");
  EXPECT_EQ(written(JsonList{JsonList{1, 2}, 3}), "- - 1\n  - 2\n- 3\n");
  EXPECT_EQ(written(object({{"m", object({{"n", JsonList{object({{"p", true}, {"q", nullptr}})}}})}})),
            "m:\n  n:\n    - p: true\n      q: null\n");
  EXPECT_EQ(written(JsonList{object({{"k", JsonList{1}}, {"l", object({{"z", 0}})}})}),
            "- k:\n    - 1\n  l:\n    z: 0\n");
  EXPECT_EQ(written(object({{"z", 1}, {"a", 2}})), "z: 1\na: 2\n");  // insertion order, not sorted
}

TEST(YamlWrite, TopLevelScalars) {
  EXPECT_EQ(written("x"), "x\n");
  EXPECT_EQ(written(JsonObject{}), "{}\n");
  EXPECT_EQ(written(JsonList{}), "[]\n");
  EXPECT_EQ(written(nullptr), "null\n");
  EXPECT_EQ(written(""), "\"\"\n");
}

TEST(YamlWrite, ScalarTexts) {
  EXPECT_EQ(scalar_text(18446744073709551615ULL), "18446744073709552000");
  EXPECT_EQ(scalar_text(9223372036854775807ULL), "9223372036854775807");
  EXPECT_EQ(scalar_text(-5), "-5");
  EXPECT_EQ(scalar_text(JsonValue::float_unchecked(0.1)), "0.1");
  EXPECT_EQ(scalar_text(JsonValue::float_unchecked(1e21)), "1e+21");
  EXPECT_EQ(scalar_text(false), "false");
  EXPECT_EQ(scalar_text("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(scalar_text("\xE2\x80\xA8"), "\"\\u2028\"");
  EXPECT_EQ(scalar_text("\x0B\x7F\xC2\x85\xEF\xBB\xBF\xEF\xBF\xBF"),
            "\"\\u000b\\u007f\\u0085\\ufeff\\uffff\"");
  EXPECT_EQ(scalar_text("\b\t\f\r\"\\"), "\"\\b\\t\\f\\r\\\"\\\\\"");
  EXPECT_EQ(scalar_text("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(scalar_text("-\xF0\x9F\x98\x80"), "\"-\xF0\x9F\x98\x80\"");
  EXPECT_EQ(written(object({{"yes", 1}})), "\"yes\": 1\n");
}

TEST(YamlWrite, WhenTextsAreQuoted) {
  for (std::string_view text :
       {"true",  "null", "~",          "12",    "1.5", "yes", "Off",  "007",  "0x1F", "1_000",
        "12:30", ".inf", "2024-01-15", "-x",    "?x",  "#x",  "*x",   "&x",   "!x",   "%x",
        "@x",    "`x",   "...x",       " x",    "x ",  "x:",  "a: b", "a #b", "=",    "<<",
        "",      ":x",   ",x",         "[x",    "]x",  "{x",  "}x",   "|x",   ">x",   "'x",
        "\"x",   "a\tb", "a\x01",      "1e400", "-",   "..."})
    EXPECT_TRUE(needs_quotes(text)) << text;
  for (std::string_view text : {"y", "NaN", "hello world", "a:b", "a#b", "x-y", "..", "x?", "it's", "a,b",
                                "x=", "nodes/a.py#f@1", "entity['it\\'s'].draw", "\xC3\xA9t\xC3\xA9"})
    EXPECT_FALSE(needs_quotes(text)) << text;
  EXPECT_EQ(quoted("say \"hi\""), "\"say \\\"hi\\\"\"");
}

// Compares values and, unlike ==, the order of object members.
void expect_same_in_order(const JsonValue& a, const JsonValue& b) {
  ASSERT_EQ(a, b);
  if (a.is_object()) {
    auto ia = a.as_object().begin();
    for (auto ib = b.as_object().begin(); ib != b.as_object().end(); ++ia, ++ib) {
      ASSERT_EQ(ia->first, ib->first);
      expect_same_in_order(ia->second, ib->second);
    }
  } else if (a.is_list()) {
    for (std::size_t i = 0; i < a.as_list().size(); ++i) expect_same_in_order(a.as_list()[i], b.as_list()[i]);
  }
}

void expect_round_trip(const JsonValue& v) {
  std::string text = written(v);
  auto back = load_yaml(text, "written");
  ASSERT_TRUE(back.has_value()) << yaml_error_text(back.error()) << "\n" << text;
  expect_same_in_order(*back, v);
}

const std::vector<std::string>& awkward_texts() {
  static const std::vector<std::string> texts = {"",
                                                 " ",
                                                 "  ",
                                                 "a ",
                                                 " a",
                                                 "'",
                                                 "\"",
                                                 "''",
                                                 "it's",
                                                 "say \"hi\"",
                                                 "both ' and \"",
                                                 ":",
                                                 "a:",
                                                 "a: b",
                                                 "a:b",
                                                 "::",
                                                 "#",
                                                 "#x",
                                                 "a #b",
                                                 "a#b",
                                                 "a\t#b",
                                                 "-",
                                                 "-x",
                                                 "- x",
                                                 "--",
                                                 "---",
                                                 "--- x",
                                                 "...",
                                                 "..",
                                                 "...x",
                                                 "?",
                                                 "? x",
                                                 "?x",
                                                 "x?",
                                                 "[a]",
                                                 "{a}",
                                                 "a,b",
                                                 "[",
                                                 "}",
                                                 "*x",
                                                 "&x",
                                                 "!x",
                                                 "!",
                                                 "|",
                                                 "|-",
                                                 ">",
                                                 ">+",
                                                 "%x",
                                                 "%YAML",
                                                 "@x",
                                                 "`x",
                                                 "=",
                                                 "<<",
                                                 "0",
                                                 "12",
                                                 "-1",
                                                 "+1",
                                                 "-0",
                                                 "1.5",
                                                 ".5",
                                                 "5.",
                                                 "1e3",
                                                 "007",
                                                 "0x1F",
                                                 "0o7",
                                                 "1_000",
                                                 "12:30",
                                                 "1:2:3",
                                                 "2024-01-15",
                                                 "2024-01-15 10:00:00",
                                                 ".inf",
                                                 "-.inf",
                                                 ".nan",
                                                 "NaN",
                                                 "true",
                                                 "false",
                                                 "null",
                                                 "~",
                                                 "yes",
                                                 "No",
                                                 "ON",
                                                 "off",
                                                 "y",
                                                 "n",
                                                 "1e400",
                                                 "9007199254740993",
                                                 "multi\nline",
                                                 "trail\n",
                                                 "\n",
                                                 "\n\n",
                                                 "\r\n",
                                                 "\r",
                                                 "tab\there",
                                                 "\t",
                                                 "\ttab",
                                                 "back\\slash",
                                                 "\\",
                                                 "\\n",
                                                 "\x01",
                                                 "\x1F",
                                                 "\x7F",
                                                 "\xC2\x85",
                                                 "\xC2\x9F",
                                                 "\xC2\xA0",
                                                 "a\xC2\xA0",
                                                 "\xE2\x80\xA8",
                                                 "\xE2\x80\xA9",
                                                 "\xEF\xBB\xBF",
                                                 "\xEF\xBB\xBFx",
                                                 "x\xEF\xBB\xBF",
                                                 "\xEF\xBF\xBE",
                                                 "\xEF\xBF\xBF",
                                                 "\xC3\xA9",
                                                 "\xF0\x9F\x98\x80",
                                                 "entity['it\\'s'].draw",
                                                 "nodes/a.py#f@1",
                                                 "a  b",
                                                 "C:\\path\\x",
                                                 "http://x.y/z?q=1#f",
                                                 "key: value # c",
                                                 "x\"y",
                                                 "x'y",
                                                 "%",
                                                 "a\x00b",
                                                 std::string("\0", 1),
                                                 "-- -",
                                                 "- ",
                                                 " -",
                                                 "x #",
                                                 "# ",
                                                 "&",
                                                 "*",
                                                 "{}",
                                                 "[]",
                                                 "{a: 1}",
                                                 "[1, 2]",
                                                 "a]",
                                                 "a}",
                                                 "a,",
                                                 "a, b",
                                                 "a{b}",
                                                 "\"quoted\"",
                                                 "'single'",
                                                 "x: y: z",
                                                 "lit\n  indented",
                                                 "\xE3\x80\x80lead ideographic space",
                                                 "end\xE3\x80\x80"};
  return texts;
}

TEST(YamlWrite, RoundTripsAwkwardValues) {
  JsonList values;
  for (const auto& t : awkward_texts()) {
    values.emplace_back(t);
    expect_round_trip(JsonValue(t));  // as the whole document too
  }
  for (JsonValue v :
       {JsonValue(nullptr), JsonValue(true), JsonValue(false), JsonValue(0), JsonValue(-5),
        JsonValue(9007199254740992ULL), JsonValue(-9007199254740992LL), JsonValue::float_unchecked(1.5),
        JsonValue::float_unchecked(0.1), JsonValue::float_unchecked(1e-7), JsonValue::float_unchecked(1e21),
        JsonValue::float_unchecked(5e-324), JsonValue::float_unchecked(-1.7976931348623157e308),
        JsonValue::float_unchecked(1e16), JsonValue(JsonList{}), JsonValue(JsonObject{})})
    values.push_back(v);
  expect_round_trip(values);
  expect_round_trip(JsonList{values, JsonList{values}});
}

TEST(YamlWrite, RoundTripsAwkwardKeys) {
  JsonObject keyed;
  JsonObject nested;
  std::size_t i = 0;
  for (const auto& t : awkward_texts()) {
    JsonValue item = i % 3 == 0   ? JsonValue(t)
                     : i % 3 == 1 ? JsonValue(JsonList{t, i})
                                  : JsonValue(object({{t, t}}));
    keyed.emplace(t, item);
    nested.emplace(t, object({{t, JsonList{object({{t, i}})}}}));
    ++i;
  }
  expect_round_trip(keyed);
  expect_round_trip(JsonList{keyed, nested});
  expect_round_trip(object({{"takes", nested}}));
}

TEST(YamlWrite, RefusesKeysTheLoaderCannotRead) {
  std::string longest(1024, 'k');
  expect_round_trip(object({{longest, 1}}));
  expect_round_trip(JsonList{object({{longest, 1}})});
  std::string quoted_longest = std::string("-").append(1021, 'k');  // 1024 with its quotes
  expect_round_trip(object({{quoted_longest, 1}}));
  std::string escapes(170, '\x01');  // 170 escapes of six characters and two quotes: 1022
  expect_round_trip(object({{escapes, 1}}));

  // one more character and the loader would refuse the document
  std::string over(1025, 'k');
  EXPECT_FALSE(load_yaml(over + ": 1\n", "t").has_value());
  for (const std::string& key :
       {over, std::string("-").append(1022, 'k'), std::string(171, '\x01'), std::string(1025, 'e')}) {
    auto text = write_yaml(object({{"ok", object({{key, 1}})}}));
    ASSERT_FALSE(text.has_value()) << key.size();
    EXPECT_EQ(text.error().code, "key_too_long");
    EXPECT_NE(text.error().message.find("more than the 1024 a YAML key may hold"), std::string::npos);
  }
  std::string accents;
  for (int n = 0; n < 1024; ++n) accents += "\xC3\xA9";  // 2048 bytes, 1024 characters
  expect_round_trip(object({{accents, 1}}));
  auto refused = write_yaml(object({{accents + "\xC3\xA9", 1}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "key_too_long");
  // long texts as values are fine
  expect_round_trip(object({{"v", std::string(5000, 'v')}}));
}

TEST(YamlWrite, RefusesTextsThatAreNotUtf8) {
  for (const JsonValue& v :
       {JsonValue("a\xFF"), JsonValue(object({{"\xC0\x80", 1}})), JsonValue(JsonList{"\xED\xA0\x80"})}) {
    auto text = write_yaml(v);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().code, "invalid_utf8");
  }
}

TEST(YamlWrite, NestingThatLoadsBackAndNestingThatWouldNot) {
  auto nest = [](std::size_t levels, JsonValue leaf) {
    for (std::size_t i = 0; i < levels; ++i) {
      JsonList list;
      list.push_back(std::move(leaf));
      leaf = std::move(list);
    }
    return leaf;
  };
  expect_round_trip(nest(512, "x"));
  expect_round_trip(nest(512, JsonObject{}));
  JsonValue mixed = "x";
  for (int i = 0; i < 512; ++i) {
    if (i % 2) {
      JsonList list;
      list.push_back(std::move(mixed));
      mixed = std::move(list);
    } else {
      JsonObject o;
      o.emplace("k", std::move(mixed));
      mixed = std::move(o);
    }
  }
  expect_round_trip(mixed);
  auto deep = write_yaml(nest(513, "x"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().code, "nested_too_deeply");
}

}  // namespace
}  // namespace zu::core
