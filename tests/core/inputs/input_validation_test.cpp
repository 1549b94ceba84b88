// The keyword checker's wording, keyword by keyword, and the value notation of its messages.

#include <gtest/gtest.h>

#include "core/inputs/input_validation.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using testing::schema_of;
using testing::Y;

// The findings of one check, each "<path>: <message>", joined with " | "; "ok" for none.
std::string check(const JsonValue& schema, const Value& value) {
  std::vector<ValidationFinding> findings;
  InputPath path;
  validate_input_value(schema, value, path, findings);
  // The caller's path has to come back empty, so whatever the checker appends while it descends
  // must be taken off again, also when a value fails. A leftover name or index would end up in
  // front of the paths of later findings.
  EXPECT_TRUE(path.empty());
  if (findings.empty()) return "ok";
  std::string out;
  for (const auto& f : findings) {
    if (!out.empty()) out += " | ";
    out += format_input_path(f.path) + ": " + f.message;
  }
  return out;
}

// Both texts are read as YAML, so in a row a quoted 'null' is the name of a type while a bare null
// is the null value. A text that does not load fails the expectation inside Y and the check goes
// on with a default JsonValue.
std::string check(std::string_view schema, std::string_view value) {
  return check(Y(schema), input_value_from_json(Y(value)));
}

TEST(ValidateInputValue, KeywordsThatCheckTheValue) {
  // Malformed keywords are passed over: a type of 3, an enum that is no list, uniqueItems of 0 and
  // multipleOf of 0 give ok. An unknown type name such as date does fail the value. Whole floats
  // count as integers, so 1.0 satisfies integer and equals the enum's 1. In doubles 0.3 / 0.1
  // gives 2.9999999999999996, hence the finding, while 1.5 / 0.5 is exactly 3. Lengths count
  // characters: 'é!' takes three bytes and is still too short for 3.
  const struct {
    std::string_view schema, value, expected;
  } cases[] = {
      {"{type: integer}", "abc", "inputs: 'abc' is not of type 'integer'"},
      {"{type: [integer, 'null']}", "abc", "inputs: 'abc' is not of type 'integer', 'null'"},
      {"{type: [integer, 'null']}", "null", "ok"},
      {"{type: integer}", "1.0", "ok"},
      {"{type: integer}", "1.5", "inputs: 1.5 is not of type 'integer'"},
      {"{type: [3, number]}", "x", "inputs: 'x' is not of type 'number'"},
      {"{type: 3}", "x", "ok"},
      {"{type: date}", "x", "inputs: 'x' is not of type 'date'"},
      {"{enum: [a, 1, null]}", "b", "inputs: 'b' is not one of ['a', 1, None]"},
      {"{enum: [1]}", "1.0", "ok"},
      {"{enum: a}", "b", "ok"},
      {"{minimum: 1}", "0", "inputs: 0 is less than the minimum of 1"},
      {"{minimum: 1.5}", "1", "inputs: 1 is less than the minimum of 1.5"},
      {"{maximum: 3}", "4", "inputs: 4 is greater than the maximum of 3"},
      {"{exclusiveMinimum: 0}", "0", "inputs: 0 is less than or equal to the minimum of 0"},
      {"{exclusiveMaximum: 1}", "1", "inputs: 1 is greater than or equal to the maximum of 1"},
      {"{minimum: 1}", "text", "ok"},
      {"{multipleOf: 0.1}", "0.3", "inputs: 0.3 is not a multiple of 0.1"},
      {"{multipleOf: 3}", "10", "inputs: 10 is not a multiple of 3"},
      {"{multipleOf: 2}", "4", "ok"},
      {"{multipleOf: 0}", "4", "ok"},
      {"{multipleOf: 0.5}", "1.5", "ok"},
      {"{pattern: '^[a-z]+$'}", "Abc", "inputs: 'Abc' does not match '^[a-z]+$'"},
      {"{pattern: 'b'}", "abc", "ok"},
      {"{pattern: '(?<=a)b'}", "ab", "inputs: 'ab' does not match '(?<=a)b'"},
      {"{minLength: 1}", "''", "inputs: '' should be non-empty"},
      {"{minLength: 3}", "é!", "inputs: 'é!' is too short"},
      {"{minLength: 2}", "éé", "ok"},
      {"{maxLength: 0}", "a", "inputs: 'a' is expected to be empty"},
      {"{maxLength: 1}", "ab", "inputs: 'ab' is too long"},
      {"{minItems: 1}", "[]", "inputs: [] should be non-empty"},
      {"{minItems: 2}", "[]", "inputs: [] is too short"},
      {"{maxItems: 0}", "[1, 2]", "inputs: [1, 2] is expected to be empty"},
      {"{maxItems: 1}", "[1, 2]", "inputs: [1, 2] is too long"},
      {"{uniqueItems: true}", "[1, 1.0]", "inputs: [1, 1] has non-unique elements"},
      {"{uniqueItems: true}", "[1, 2, 1, 2]", "inputs: [1, 2, 1, 2] has non-unique elements"},
      {"{uniqueItems: 0}", "[1, 1]", "ok"},
      {"{required: [a, 3, b]}", "{b: 1}", "inputs: 'a' is a required property"},
      {"{additionalProperties: false, properties: {a: {}}}", "{b: 1, a: 1, c: 2}",
       "inputs: Additional properties are not allowed ('b', 'c' were unexpected)"},
      {"{additionalProperties: false}", "{x: 1}", "inputs: Additional properties are not allowed ('x' was unexpected)"},
      {"{description: 3, default: x, format: email, x-zu-file: {}}", "1", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.schema, c.value), c.expected) << c.schema << " with " << c.value;
}

TEST(ValidateInputValue, ItsOwnInputSchemas) {
  // The entry meta has no type of its own and is read as a group of nested inputs. No declaration
  // here has a default, so leaving out size is a failure.
  const JsonValue schema = schema_of("{size: {type: string}, count: {type: integer, minimum: 1}, tags: {type: list, "
                                     "items: {type: string}}, meta: {name: {type: string}}}");
  // This is the checker's raw order, in which the failures of the members precede those of the
  // object holding them. The sorting seen in reports is done by input_validation_text.
  EXPECT_EQ(check(schema, input_value_from_json(Y("{extra: 1, count: 0, tags: [a, b, 3], meta: {name: 5}}"))),
            "inputs.count: 0 is less than the minimum of 1 | inputs.tags[2]: 3 is not of type 'string' | "
            "inputs.meta.name: 5 is not of type 'string' | inputs: Additional properties are not allowed ('extra' "
            "was unexpected) | inputs: 'size' is a required property");  // in the schema's member order
  // A schema under additionalProperties applies to the members that properties does not name. The
  // text in a passes because a has an empty schema, while b and c must be integers and b fails.
  EXPECT_EQ(check(Y("{additionalProperties: {type: integer}, properties: {a: {}}}"),
                  input_value_from_json(Y("{a: x, b: y, c: 1}"))),
            "inputs.b: 'y' is not of type 'integer'");
}

TEST(ValidateInputValue, FilesMatchNoTypeAndNeverRepeat) {
  FileRef f;
  f.name = "cat.png";
  // Both elements are copies of one FileRef, yet they count as different, because
  // input_values_equal holds no file equal to another, not even to itself.
  ValueList two{Value(f), Value(f)};
  EXPECT_EQ(check(Y("{uniqueItems: true}"), Value(two)), "ok");
  EXPECT_EQ(check(Y("{type: string}"), Value(f)), "inputs: 'cat.png' is not of type 'string'");
}

TEST(ValueDisplay, TheNotation) {
  Collection c;
  c.entries.push_back({"k", Value(1)});
  c.entries.push_back({"it's", Value::missing()});
  // Whole doubles print without a fraction or exponent, even 2^54, and negative zero loses its
  // sign. A text takes single quotes unless it contains one, in which case it switches to double
  // quotes; the same goes for collection keys and failure messages. Pending and step values print
  // one fixed word, so neither the identity nor the handle shows in a message.
  const struct {
    Value value;
    std::string_view text;
  } cases[] = {
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {3, "3"},
      {-2, "-2"},
      {Value::exact_number(-0.0), "0"},
      {1.5, "1.5"},
      {9007199254740992.0, "9007199254740992"},
      {18014398509481984.0, "18014398509481984"},
      {Value(std::nan("")), "NaN"},
      {Value(HUGE_VAL), "inf"},
      {Value(-HUGE_VAL), "-inf"},
      {"it's", "\"it's\""},
      {"a\nb", "'a\\nb'"},
      {input_value_from_json(Y("{a: [1, null], 'b c': {}}")), "{'a': [1, None], 'b c': {}}"},
      {Value::missing(), "MISSING"},
      {Value::failed("no 'x'"), "Failed(\"no 'x'\")"},
      {Value(c), "Collection([('k', 1), (\"it's\", MISSING)])"},
      {Value::pending(ValueIdentity{}), "Pending"},
      {Value::step(StepHandle{3}), "View"},
  };
  for (const auto& c2 : cases) EXPECT_EQ(value_display(c2.value), c2.text);
}

}  // namespace
}  // namespace zu::core
