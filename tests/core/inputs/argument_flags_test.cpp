// Workflow input flags read against the input schema: kinds, the word loop, numbers and every refusal.

#include <gtest/gtest.h>

#include "core/inputs/argument_flags.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using testing::schema_of;

// Built once and shared by the tests. It has a list input, which gets no flag, and names with
// underscores, whose flags are written with dashes.
const JsonValue& schema() {
  static const JsonValue s = schema_of(
      "{count: {type: integer, optional: true}, ratio: {type: number}, name: {type: string, optional: true}, "
      "dry_run: {type: boolean}, image: {type: file}, images: {type: files}, tags: {type: list, items: {type: "
      "string}}, max_size: {type: integer}}");
  return s;
}

// The values as compact JSON, or the refusal's message.
std::string parsed(std::vector<std::string> words) {
  // The last argument is the name that unknown-flag refusals quote back.
  auto r = parse_argument_flags(schema(), words, "flows/a.yaml");
  if (!r) {
    // Checked here, so each refusal case that goes through this helper also proves the error
    // class.
    EXPECT_EQ(r.error().error_class, ErrorClass::Command);
    return r.error().message;
  }
  JsonObject out;
  for (const auto& [k, v] : *r) out.insert_or_assign(k, v);
  return compact_json(JsonValue(std::move(out)));
}

TEST(InputFlagSpecs, KindsInSchemaOrder) {
  const auto specs = input_flag_specs(schema());
  std::vector<std::string> seen;
  for (const auto& s : specs) seen.push_back(s.flag + "=" + std::to_string(static_cast<int>(s.kind)));
  // The numbers are the enum's own values, so reordering its members breaks this test. String and
  // file inputs share 3, files has 4, and tags is absent because lists have no flag.
  EXPECT_EQ(seen, (std::vector<std::string>{"--count=0", "--ratio=1", "--name=3", "--dry-run=2", "--image=3",
                                            "--images=4", "--max-size=0"}));
  EXPECT_TRUE(input_flag_specs(JsonValue(JsonObject{})).empty());
}

TEST(ParseArgumentFlags, Values) {
  // An integer input takes any spelling of a whole number, so 3.0 and 1e3 pass. A separate word
  // that starts with a dash is still a value when it is a plain negative number such as -5 or -.5,
  // and an equals sign lets a string start with a dash. Repeating a flag keeps the last value, but
  // a files flag collects them all. 1e-400 is too small for a double and becomes 0.
  // 9007199254740994 is 2^53 + 2, above the limit quoted in the refusals below, yet it is accepted
  // because a double holds it exactly.
  const struct {
    std::vector<std::string> words;
    std::string_view expected;
  } cases[] = {
      {{}, "{}"},
      {{"--count", "3"}, R"({"count":3})"},
      {{"--count=3"}, R"({"count":3})"},
      {{"--count=+3"}, R"({"count":3})"},
      {{"--count", "3.0"}, R"({"count":3})"},
      {{"--count", "1e3"}, R"({"count":1000})"},
      {{"--count", "-5"}, R"({"count":-5})"},
      {{"--ratio", "-0.5"}, R"({"ratio":-0.5})"},
      {{"--ratio", "-.5"}, R"({"ratio":-0.5})"},
      {{"--ratio", "5."}, R"({"ratio":5})"},
      {{"--ratio", "1e-400"}, R"({"ratio":0})"},
      {{"--name=-x"}, R"({"name":"-x"})"},
      {{"--name="}, R"({"name":""})"},
      {{"--name", ""}, R"({"name":""})"},
      {{"--name", "-"}, R"({"name":"-"})"},
      {{"--name", " a b "}, R"({"name":" a b "})"},
      {{"--dry-run", "YES"}, R"({"dry_run":true})"},
      {{"--dry-run=1"}, R"({"dry_run":true})"},
      {{"--dry-run", "False"}, R"({"dry_run":false})"},
      {{"--images", "a.png", "--images", "b.png"}, R"({"images":["a.png","b.png"]})"},
      {{"--image", "a.png"}, R"({"image":"a.png"})"},
      {{"--count", "1", "--count", "2"}, R"({"count":2})"},
      {{"--max-size", "3"}, R"({"max_size":3})"},
      {{"--max-size", "1", "--count", "2"}, R"({"count":2,"max_size":1})"},
      {{"--count", "9007199254740994"}, R"({"count":9007199254740994})"},
  };
  // parsed returns either the values or the refusal, so an unexpected refusal shows its message in
  // the failure.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.words), c.expected) << ::testing::PrintToString(c.words);
}

TEST(ParseArgumentFlags, Refusals) {
  // Not every negative number may stand as its own word: -5. and -1e3 are taken for flags, which
  // leaves --ratio without a value. Leading zeros are refused, and so is 1e400, which overflows
  // where 1e-400 quietly became 0. 9007199254740993 is 2^53 + 1, which a double cannot hold. With
  // several unknown words the first is named, as -v is before --bogus. The underscore spelling
  // --max_size is unknown, since the flag has a dash.
  const struct {
    std::vector<std::string> words;
    std::string_view expected;
  } cases[] = {
      {{"--count", "3.5"}, "bad input flag in --count 3.5: argument --count: invalid int value: '3.5'"},
      {{"--name", "-x"}, "bad input flag in --name -x: argument --name: expected one argument"},
      {{"--ratio", "-5."}, "bad input flag in --ratio -5.: argument --ratio: expected one argument"},
      {{"--ratio", "-1e3"}, "bad input flag in --ratio -1e3: argument --ratio: expected one argument"},
      {{"--count"}, "bad input flag in --count: argument --count: expected one argument"},
      {{"--dry-run", "maybe"}, "bad input flag in --dry-run maybe: argument --dry-run: maybe is not true or false"},
      {{"--count="}, "bad input flag in --count=: argument --count: invalid int value: ''"},
      {{"--count", "007"}, "bad input flag in --count 007: argument --count: invalid int value: '007'"},
      {{"--count", "1e400"}, "bad input flag in --count 1e400: argument --count: invalid int value: '1e400'"},
      {{"--ratio", "1e400"}, "bad input flag in --ratio 1e400: argument --ratio: invalid float value: '1e400'"},
      {{"--ratio", "."}, "bad input flag in --ratio .: argument --ratio: invalid float value: '.'"},
      {{"--ratio", "e5"}, "bad input flag in --ratio e5: argument --ratio: invalid float value: 'e5'"},
      {{"--ratio", "1e"}, "bad input flag in --ratio 1e: argument --ratio: invalid float value: '1e'"},
      {{"--ratio", "0x10"}, "bad input flag in --ratio 0x10: argument --ratio: invalid float value: '0x10'"},
      {{"--ratio", "inf"}, "bad input flag in --ratio inf: argument --ratio: invalid float value: 'inf'"},
      {{"--count", "9007199254740993"},
       "bad input flag in --count 9007199254740993: argument --count: 9007199254740993 is beyond the integers a "
       "number holds exactly (2^53 = 9007199254740992); quote it if it is an identifier, and give its input the "
       "string type"},
      {{"--tags", "x"}, "unknown input flag --tags; lists and maps of flows/a.yaml come from --inputs"},
      {{"x"}, "unknown input flag x; lists and maps of flows/a.yaml come from --inputs"},
      {{"-v", "--bogus"}, "unknown input flag -v; lists and maps of flows/a.yaml come from --inputs"},
      {{"--max_size", "3"}, "unknown input flag --max_size; lists and maps of flows/a.yaml come from --inputs"},
      // A bad value stops the words before an earlier unknown one is reported.
      {{"--tags", "--count", "x"}, "bad input flag in --tags --count x: argument --count: invalid int value: 'x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.words), c.expected) << ::testing::PrintToString(c.words);
  // With no inputs in the schema any flag is unknown, and the name passed as t replaces the file
  // path in the message.
  auto none = parse_argument_flags(schema_of("{}"), {"--x", "1"}, "t");
  EXPECT_EQ(none.error().message, "unknown input flag --x; lists and maps of t come from --inputs");
  // No words is a success with no values, even when the schema is empty.
  EXPECT_TRUE(parse_argument_flags(schema_of("{}"), {}, "t")->empty());
}

TEST(ParseFlagValue, NumberForms) {
  // The second argument asks for an integer. Zero written with an exponent must still be stored as
  // an integer, not as a double.
  EXPECT_TRUE(parse_flag_value("0", true)->is_integer());
  EXPECT_TRUE(parse_flag_value("0e2", true)->is_integer());
  EXPECT_TRUE(parse_flag_value("0.5", false)->is_f64());
  // A leading zero before another digit is refused in the fraction and exponent forms too,
  // although 0.5 is fine.
  EXPECT_EQ(parse_flag_value("00.5", false).error(), "invalid float value: '00.5'");
  EXPECT_EQ(parse_flag_value("01e2", false).error(), "invalid float value: '01e2'");
  // A sign needs digits after it, and an empty text is refused rather than read as 0.
  EXPECT_EQ(parse_flag_value("+", true).error(), "invalid int value: '+'");
  EXPECT_EQ(parse_flag_value("", false).error(), "invalid float value: ''");
  // The exponent may carry its own plus sign: 1e+2 is 100, a whole number, so it passes as an
  // integer.
  EXPECT_EQ(parse_flag_value("1e+2", true)->as_u64(), 100u);
  // Text that contains a single quote is put in double quotes, so the quoted value stays readable.
  EXPECT_EQ(invalid_number_text("it's", true), "invalid int value: \"it's\"");
}

}  // namespace
}  // namespace zu::core
