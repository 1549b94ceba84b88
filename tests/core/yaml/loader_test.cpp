#include "core/yaml/loader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "core/json/json.hpp"

namespace zu::core {
namespace {

JsonValue parse(std::string_view json) {
  auto v = parse_json(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : JsonValue();
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

struct LoadCase {
  std::string yaml;
  std::string json;
};

TEST(YamlLoad, Values) {
  const LoadCase cases[] = {
      {"", "{}"},
      {"\n\n  \n", "{}"},
      {"# only a comment\n", "{}"},
      {"---", "{}"},
      {"...", "{}"},
      {"--- # c\n...\n", "{}"},
      {"~", "null"},
      {"null", "null"},
      {"''", "\"\""},
      {"\"\"", "\"\""},
      {"x", "\"x\""},
      {"42", "42"},
      {"\xEF\xBB\xBF"
       "a: 1",
       "{\"a\":1}"},
      {"a: x\ty\r\nb: 2\r\n", "{\"a\":\"x\\ty\",\"b\":2}"},
      {"a: 1\rb: 2\r", "{\"a\":1,\"b\":2}"},
      {"true: 1\n1: x\nnull: y\n~: z", "{\"true\":1,\"1\":\"x\",\"null\":\"y\",\"~\":\"z\"}"},
      {"?a: b", "{\"?a\":\"b\"}"},
      {"'<<': 1", "{\"<<\":1}"},
      {"'': 1", "{\"\":1}"},
      {"a:\nb: ~\nc: ''", "{\"a\":null,\"b\":null,\"c\":\"\"}"},
      {"a: '12'\nb: \"yes\"\nc: 'true'", "{\"a\":\"12\",\"b\":\"yes\",\"c\":\"true\"}"},
      {"a: {b: [1, 2.5, x], c: {}}\nd: []", "{\"a\":{\"b\":[1,2.5,\"x\"],\"c\":{}},\"d\":[]}"},
      {"- a\n- - b\n  - c\n- k: v\n  l: w", "[\"a\",[\"b\",\"c\"],{\"k\":\"v\",\"l\":\"w\"}]"},
      {"lit: |\n  line one\n  line two\nfold: >\n  a\n  b\n",
       "{\"lit\":\"line one\\nline two\\n\",\"fold\":\"a b\\n\"}"},
      {"plain: this is\n  folded", "{\"plain\":\"this is folded\"}"},
      {"q: \"a\\u00e9\\n\"", "{\"q\":\"a\\u00e9\\n\"}"},
      {"nodes/a.py#f@1: x\n\"entity['it\\\\'s'].draw\": y",
       "{\"nodes/a.py#f@1\":\"x\",\"entity['it\\\\'s'].draw\":\"y\"}"},
      {"- [1, -2, 3.5e1, 1e16]", "[[1,-2,35,1e16]]"},
      {"emoji: \xF0\x9F\x98\x80", "{\"emoji\":\"\xF0\x9F\x98\x80\"}"},
      {"- [[]]\n- {a: {}}", "[[[]],{\"a\":{}}]"},
      {"q: what? yes\nr: \"? x\"\n# why?\n", "{\"q\":\"what? yes\",\"r\":\"? x\"}"},
  };
  for (const auto& c : cases) {
    auto got = load_yaml(c.yaml, "t.yaml");
    ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().message;
    EXPECT_EQ(*got, parse(c.json)) << c.yaml;
  }
}

// A "?" opens an explicit key only before a blank or a line end, inside flow collections as in blocks;
// before anything else it is the first character of a plain text.
TEST(YamlLoad, QuestionMarkInFlowStartsAText) {
  const LoadCase cases[] = {
      {"[?x]", "[\"?x\"]"},
      {"{ ?foo: bar, bar: 42 }", "{\"?foo\":\"bar\",\"bar\":42}"},
      {"first_of: [[?x], {?tone: warm}, ?y]", "{\"first_of\":[[\"?x\"],{\"?tone\":\"warm\"},\"?y\"]}"},
      {"[?x: 1, a?b, ?1, ?true]", "[{\"?x\":1},\"a?b\",\"?1\",\"?true\"]"},
      {"{a: [?-x, ??, ?:z]}", "{\"a\":[\"?-x\",\"??\",\"?:z\"]}"},
      {"[?'a, ?b']", "[\"?'a\",\"?b'\"]"},
      {"[?\"x\", ?&y, ?*z, ?!t, ?#c]", "[\"?\\\"x\\\"\",\"?&y\",\"?*z\",\"?!t\",\"?#c\"]"},
      {"[\"?x\", '?y', \"[?z\"]", "[\"?x\",\"?y\",\"[?z\"]"},
      {"- ?x\n- [?y,\n   ?z]\n", "[\"?x\",[\"?y\",\"?z\"]]"},
      {"\xC3\xA9: [\xC3\xA9, ?\xC3\xA9]", "{\"\xC3\xA9\":[\"\xC3\xA9\",\"?\xC3\xA9\"]}"},
  };
  for (const auto& c : cases) {
    auto got = load_yaml(c.yaml, "t.yaml");
    ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().message;
    EXPECT_EQ(*got, parse(c.json)) << c.yaml;
  }
}

TEST(YamlLoad, EmptyViewIsAnEmptyMapping) {
  auto got = load_yaml(std::string_view(), "t");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, JsonValue(JsonObject{}));
}

TEST(YamlLoad, KeepsKeyOrder) {
  auto got = load_yaml("z: 1\na: 2\nm:\n  y: 1\n  b: 2\n", "t");
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : got->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  const auto& inner = got->find("m")->as_object();
  EXPECT_EQ(inner.begin()->first, "y");
}

struct ErrorCase {
  std::string yaml;
  std::string_view code;
  std::string message;  // exact when it does not end with "*", else a prefix
  std::uint32_t line;
  std::uint32_t column;
};

TEST(YamlLoad, Refusals) {
  const std::string printable =
      " is not a printable character, which a YAML stream holds only escaped in double quotes";
  const std::string line_break =
      " is refused anywhere in a stream (YAML 1.1 reads it as a line break, YAML 1.2 as content)";
  const ErrorCase cases[] = {
      {"a: \xFF", "invalid_utf8", "is not UTF-8", 0, 0},
      {"a: \xC0\x80", "invalid_utf8", "is not UTF-8", 0, 0},
      {"a: \xED\xA0\x80", "invalid_utf8", "is not UTF-8", 0, 0},
      {"\x01 \xFF", "invalid_utf8", "is not UTF-8", 0, 0},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "a: 1",
       "byte_order_mark", "a second byte-order mark", 1, 1},
      {"a: 1\nb: x\x0C", "invalid_yaml", "U+000C" + printable, 2, 5},
      {"\xEF\xBB\xBF"
       "a: \x7F",
       "invalid_yaml", "U+007F" + printable, 1, 4},
      {"a: \xC2\x9F", "invalid_yaml", "U+009F" + printable, 1, 4},
      {"\xC3\xA9\xC3\xA9\x01", "invalid_yaml", "U+0001" + printable, 1, 3},
      {"a: \xEF\xBF\xBE", "invalid_yaml", "U+FFFE" + printable, 1, 4},
      {"\x01\na: \"x\xC2\x85\"", "line_break", "U+0085" + line_break, 2, 6},
      {"a: b\xE2\x80\xA8", "line_break", "U+2028" + line_break, 1, 5},
      {"%YAML 1.2\n---\na: 1", "directive", "directives (%YAML) are not supported", 1, 1},
      {"%TAG ! tag:x.org,2000:\n---\na: 1", "directive", "directives (%TAG) are not supported", 1, 1},
      {"? a\n: b", "complex_key", "complex keys (? ) are not supported", 1, 1},
      {"a: 1\nb:\n  ?\n  : y", "complex_key", "complex keys (? ) are not supported", 3, 3},
      {"{? a : 1}", "complex_key", "complex keys (? ) are not supported", 1, 2},
      {"a: &x 1", "anchor", "anchors are not supported", 1, 4},
      {"a: !!str 1", "tag", "tags are not supported", 1, 4},
      {"a: !t &x 1", "anchor", "anchors are not supported", 1, 4},
      {"&x a: 1", "anchor", "anchors are not supported", 1, 1},
      {"- &x [1]", "anchor", "anchors are not supported", 1, 3},
      {"a: !m {}", "tag", "tags are not supported", 1, 4},
      {"\xC3\xA9: &x 1", "anchor", "anchors are not supported", 1, 4},
      {"b: *x", "alias", "aliases are not supported", 1, 4},
      {"a: 1\n---\nb: 2", "multiple_documents", "a second document", 2, 1},
      {"a: 1\n...\n# note\n  b: 2", "multiple_documents", "a second document", 4, 3},
      {"a: 1\n... # c\n\n   b", "multiple_documents", "a second document", 4, 4},
      {"a: 1\n...\n---\nb: 2", "multiple_documents", "a second document", 3, 1},
      {"--- a\n--- b", "multiple_documents", "a second document", 2, 1},
      {"a: 1\na: 2", "duplicate_key", "duplicate key 'a'", 2, 1},
      {"'a': 1\na: 2", "duplicate_key", "duplicate key 'a'", 2, 1},
      {"x:\n  \"it's\": 1\n  it's: 2", "duplicate_key", "duplicate key \"it's\"", 3, 3},
      {"<<: {a: 1}", "merge_key", "merge keys are not supported", 1, 1},
      {"{: 1}", "empty_key", "a key cannot be empty; write \"\" for the empty string", 1, 2},
      {"{a: 1, : 2}", "empty_key", "a key cannot be empty; write \"\" for the empty string", 1, 8},
      {"a: 1\n: 2", "empty_key", "a key cannot be empty; write \"\" for the empty string", 2, 1},
      {"- : 1", "empty_key", "a key cannot be empty; write \"\" for the empty string", 1, 3},
      {"[a, b]: 1", "collection_key", "a key must be a string, not a collection", 1, 1},
      {"{a: 1}: 2", "collection_key", "a key must be a string, not a collection", 1, 1},
      {"x: {[a]: 1}", "collection_key", "a key must be a string, not a collection", 1, 5},
      {"a: yes", "ambiguous_scalar",
       "plain scalar 'yes' is ambiguous (a word that YAML 1.1 or another letter case reads as a boolean or "
       "null); quote it",
       1, 4},
      {"\xC3\xA9: x\nb: [1, 007]", "ambiguous_scalar", "plain scalar '007' is ambiguous*", 2, 8},
      {"a: 1e400", "number_overflow", "number 1e400 overflows to infinity", 1, 4},
      {"a: 123456789012345678901", "integer_out_of_range", "123456789012345678901 is beyond*", 1, 4},
      {"a: [1, 2", "invalid_yaml", "*", 2, 1},
      {"a: b: c", "invalid_yaml", "*", 1, 5},
      {"a: 'x", "invalid_yaml", "*", 1, 6},
      // the passes decide the order, not the text
      {"a: 1\na: 2\n" + repeat("b: 1\n", 6) + "? x\n: y", "complex_key",
       "complex keys (? ) are not supported", 9, 1},
      {"a: 1\na: 2\n---\nb: 1", "multiple_documents", "a second document", 3, 1},
      {"a: &x 1\n" + repeat("b: 1\n", 7) + "c: \x02", "invalid_yaml", "U+0002" + printable, 9, 4},
      {"a: Yes\nb: &x 1", "anchor", "anchors are not supported", 2, 4},
      {"a: Yes\nb: [1", "invalid_yaml", "*", 3, 1},
      {"a: 1\na: 2\nb: *x", "alias", "aliases are not supported", 3, 4},
      {"a: Yes\n: 1", "ambiguous_scalar", "plain scalar 'Yes' is ambiguous*", 1, 4},
      {"- &a x\n%YAML 1.2\n---\nb", "directive", "directives (%YAML) are not supported", 2, 1},
      {"a: 1\n...\n%TAG !e! tag:e.org,2000:\n---\nb: 2", "directive", "directives (%TAG) are not supported",
       3, 1},
      {"a: \"why? \"\nb: yes", "ambiguous_scalar", "plain scalar 'yes' is ambiguous*", 2, 4},
      {"a: \"why? \"\nb: 1\nb: 2", "duplicate_key", "duplicate key 'b'", 3, 1},
      {"a: 1\n: b\n---\nc: 1", "multiple_documents", "a second document", 3, 1},
      {"a: 1\n: b\n: c\nd: *x", "alias", "aliases are not supported", 4, 4},
      {"a: 1\na: 1\n: b\n...\nc: 1", "multiple_documents", "a second document", 5, 1},
      {"a: 1\n: b\nc: [1", "invalid_yaml", "*", 4, 1},
      {"a: 1\n: b\n: c", "empty_key", "a key cannot be empty; write \"\" for the empty string", 2, 1},
      {"[?x, ? y]", "complex_key", "complex keys (? ) are not supported", 1, 6},
      {"{?x: 1, ?x: 2}", "duplicate_key", "duplicate key '?x'", 1, 9},
      {"{?x: yes}", "ambiguous_scalar", "plain scalar 'yes' is ambiguous*", 1, 6},
  };
  for (const auto& c : cases) {
    auto got = load_yaml(c.yaml, "doc.yaml");
    ASSERT_FALSE(got.has_value()) << c.yaml;
    const YamlError& e = got.error();
    EXPECT_EQ(e.code, c.code) << c.yaml << ": " << e.message;
    if (c.message.ends_with('*'))
      EXPECT_TRUE(e.message.starts_with(c.message.substr(0, c.message.size() - 1)))
          << c.yaml << ": " << e.message;
    else
      EXPECT_EQ(e.message, c.message) << c.yaml;
    EXPECT_EQ(e.line, c.line) << c.yaml << ": " << e.message;
    EXPECT_EQ(e.column, c.column) << c.yaml << ": " << e.message;
    EXPECT_EQ(e.source, "doc.yaml");
  }
}

TEST(YamlLoad, NestingLimit) {
  auto inside = [](std::size_t n) { return repeat("- ", n) + "x"; };
  auto ok = load_yaml(inside(512), "t");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  const JsonValue* v = &*ok;
  for (int i = 0; i < 512; ++i) v = &v->as_list()[0];
  EXPECT_EQ(*v, JsonValue("x"));

  auto deep = load_yaml(inside(513), "t");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().code, "invalid_yaml");
  EXPECT_EQ(deep.error().message, "nested too deeply: a value inside more than 512 collections");
  EXPECT_EQ(deep.error().line, 1u);
  EXPECT_EQ(deep.error().column, 513u * 2 + 1);

  auto empty_flow = load_yaml(repeat("- ", 512) + "[]", "t");
  EXPECT_TRUE(empty_flow.has_value());
  auto deeper_flow = load_yaml(repeat("- ", 512) + "[x]", "t");
  ASSERT_FALSE(deeper_flow.has_value());
  EXPECT_EQ(deeper_flow.error().column, 512u * 2 + 2);
  // the key of a mapping at the 513th level passes; its value is refused
  auto map_level = load_yaml(repeat("- ", 512) + "{a: 1}", "t");
  ASSERT_FALSE(map_level.has_value());
  EXPECT_EQ(map_level.error().column, 512u * 2 + 5);
  EXPECT_TRUE(load_yaml(repeat("- ", 511) + "{a: 1}", "t").has_value());
}

// Flow collections nested far past the limit are refused where the limit is crossed, as a text nested
// just past it is, and in time that does not grow with the square of the depth.
TEST(YamlLoad, DeepFlowNestingIsRefusedWhereItCrossesTheLimit) {
  struct Form {
    const char* name;
    std::string open, close;
  };
  const Form forms[] = {{"sequences", "[", "]"}, {"mappings", "{a: ", "}"}, {"mixed", "[{a: ", "}]"}};
  for (const Form& form : forms) {
    auto nested = [&](std::size_t n) { return "a: " + repeat(form.open, n) + "1" + repeat(form.close, n) + "\n"; };
    auto just_past = load_yaml(nested(600), "t");
    ASSERT_FALSE(just_past.has_value()) << form.name;
    EXPECT_EQ(just_past.error().message, "nested too deeply: a value inside more than 512 collections") << form.name;
    const auto started = std::chrono::steady_clock::now();
    auto far_past = load_yaml(nested(100000), "t");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(far_past.has_value()) << form.name;
    EXPECT_EQ(far_past.error().code, just_past.error().code) << form.name;
    EXPECT_EQ(far_past.error().message, just_past.error().message) << form.name;
    EXPECT_EQ(far_past.error().line, just_past.error().line) << form.name;
    EXPECT_EQ(far_past.error().column, just_past.error().column) << form.name;
    EXPECT_LT(took, std::chrono::seconds(5)) << form.name;
  }
  // What the text says before the limit is crossed is still refused first, as quickly: a refusal the
  // events find first still has the tokens read for the refusals that come before it.
  const std::string deep = repeat("[", 100000) + repeat("]", 100000);
  const struct {
    std::string yaml, code;
  } earlier[] = {
      {"b: &x 1\na: " + deep + "\n", "anchor"},
      {"%YAML 1.2\n---\na: " + deep + "\n", "directive"},
      {"b: !t 1\na: " + deep + "\n", "tag"},
      {"b: [?x]\nb: " + deep + "\n", "duplicate_key"},
  };
  for (const auto& c : earlier) {
    const auto started = std::chrono::steady_clock::now();
    auto got = load_yaml(c.yaml, "t");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got.has_value()) << c.code;
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_LT(took, std::chrono::seconds(5)) << c.code;
  }
}

TEST(YamlLoad, ErrorText) {
  YamlError with{"ve.veve", "a second document", "multiple_documents", 3, 7};
  EXPECT_EQ(yaml_error_text(with), "ve.veve:3:7: a second document");
  YamlError without{"ve.veve", "is not UTF-8", "invalid_utf8", 0, 0};
  EXPECT_EQ(yaml_error_text(without), "ve.veve: is not UTF-8");
}

TEST(YamlReadFile, ReadsLoadsAndWordsFailures) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "yaml_read_test";
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, std::string_view bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  auto good = read_yaml_file(write("good.yaml", "a: [1, x]\n"), "good.yaml");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, parse("{\"a\":[1,\"x\"]}"));

  auto empty = read_yaml_file(write("empty.yaml", ""), "empty.yaml");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, JsonValue(JsonObject{}));

  auto bad = read_yaml_file(write("bad.yaml", "a: 1\na: 2\n"), "shown/bad.yaml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "shown/bad.yaml:2:1: duplicate key 'a'");
  EXPECT_EQ(bad.error().error_class, ErrorClass::Document);

  auto missing = read_yaml_file(dir / "missing.yaml", "missing.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing.yaml: no such file");
  EXPECT_EQ(missing.error().error_class, ErrorClass::Io);
  std::filesystem::remove_all(dir);
}

TEST(YamlTextPositions, LinesColumnsAndRests) {
  std::string_view text = "ab\r\n\xC3\xA9x\rz\n\nlast";
  EXPECT_EQ(line_position(text, 0).line, 1u);
  EXPECT_EQ(line_position(text, 4).line, 2u);
  EXPECT_EQ(line_position(text, 4).column, 1u);
  EXPECT_EQ(line_position(text, 6).column, 2u);  // after the two-byte é
  EXPECT_EQ(line_position(text, 8).line, 3u);
  EXPECT_EQ(line_position(text, 11).line, 5u);
  EXPECT_EQ(split_lines(text), (std::vector<std::string_view>{"ab", "\xC3\xA9x", "z", "", "last"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(rest_of_line(text, 2, 2), "x");
  // a line shorter than the column has an empty rest; a line that does not exist has none
  EXPECT_EQ(rest_of_line(text, 2, 9), std::optional<std::string_view>(""));
  EXPECT_EQ(rest_of_line(text, 4, 1), std::optional<std::string_view>(""));
  EXPECT_EQ(rest_of_line(text, 9, 1), std::nullopt);
  EXPECT_EQ(rest_of_line(text, 0, 1), std::nullopt);
  EXPECT_EQ(rest_of_line(text, 5, 3), "st");
}

}  // namespace
}  // namespace zu::core
