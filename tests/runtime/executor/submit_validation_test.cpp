/*
 * Checks the sentences that schema validation gives back for submitted JSON. Each table case
 * parses a schema, compiles it, and validates one value with both the compiled form and the
 * schema's own JSON. A refusal comes back as an optional string, and no string means the value is
 * valid. The other tests cover the length limit of a refusal, the order and quoting of name lists,
 * and a schema that does not compile.
 */
#include "runtime/executor/submit_validation.hpp"

#include <gtest/gtest.h>

namespace zu::runtime {
namespace {

// Unwraps the parse result without looking at it, so it is only for text known to be valid JSON.
core::JsonValue json(std::string_view text) { return core::parse_json(text).value(); }

TEST(SubmitValidation, TheFirstFailureInLocationOrderIsWorded) {
  struct Case {
    const char* schema;
    const char* value;
    const char* refusal;  // empty: valid
  };
  // A refusal starts with the slash-joined path of the failing value, or "the answer" for the
  // root: in [3,2,0] under "sizes" the element at index 2 breaks the minimum, hence "sizes/2". The
  // first case breaks two rules, a missing "title" and an extra "titel", and expects only the
  // extra one to be worded.
  const Case cases[] = {
      {R"({"properties":{"title":{}},"required":["title"],"additionalProperties":false})", R"({"titel":1})",
       R"(the answer: the property "titel" is not allowed)"},
      {R"({"properties":{"a":{}},"patternProperties":{"^x":{}},"additionalProperties":false})", R"({"b":1,"a":2,"xy":3,"c":4})",
       R"(the answer: the properties "b", "c" are not allowed)"},
      {R"({"properties":{"count":{"type":"integer"}}})", R"({"count":"three"})", R"(count: "three" is not of type "integer")"},
      {R"({"properties":{"sizes":{"items":{"minimum":1}}}})", R"({"sizes":[3,2,0]})", "sizes/2: 0 is less than the minimum 1"},
      {R"({"maxItems":1})", "[1,2]", "the answer: [1,2] has more than 1 item"},
      {R"({"maxItems":2})", "[1,2,3]", "the answer: [1,2,3] has more than 2 items"},
      {R"({"type":["string","null"]})", "1", R"(the answer: 1 is not of type "null" or "string")"},
      {R"({"required":["a"]})", "{}", R"(the answer: "a" is a required property)"},
      {R"({"const":{"b":1,"a":2}})", "3", R"(the answer: 3 is not {"a":2,"b":1})"},
      {R"({"enum":[1,"x"]})", "2", R"(the answer: 2 is not one of [1,"x"])"},
      {R"({"minLength":1})", R"("")", R"(the answer: "" is shorter than 1 character)"},
      {R"({"maxLength":2})", R"("abc")", R"(the answer: "abc" is longer than 2 characters)"},
      {R"({"exclusiveMaximum":1.5})", "2", "the answer: 2 is not less than 1.5"},
      {R"({"multipleOf":0.5})", "0.7", "the answer: 0.7 is not a multiple of 0.5"},
      {R"({"pattern":"^a"})", R"("b")", R"(the answer: "b" does not match the pattern "^a")"},
      {R"({"format":"date"})", R"("soon")", R"(the answer: "soon" is not a valid "date")"},
      {R"({"not":{}})", "1", "the answer: 1 matches the schema under not"},
      {R"({"oneOf":[{},{}]})", "1", "the answer: 1 matches more than one of the schemas under oneOf"},
      {R"({"anyOf":[{"type":"string"}]})", "1", "the answer: 1 matches none of the schemas under anyOf"},
      {R"({"uniqueItems":true})", "[1,1]", "the answer: [1,1] has repeated items"},
      {R"({"propertyNames":{"maxLength":1}})", R"({"ab":1})", R"(the answer: the property name "ab" is longer than 1 character)"},
      {R"({"minContains":2,"contains":{"const":1}})", "[1]", R"(the answer: [1] does not meet "minContains")"},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", R"(the answer: {"a":1} does not meet "dependentRequired")"},
      {R"({"prefixItems":[{}],"items":false})", "[1,2]", R"(the answer: [1,2] does not meet "items")"},
      {R"({"contentEncoding":"base64"})", R"("***")", R"(the answer: "***" does not meet "contentEncoding")"},
      {R"({"properties":{"a":false}})", R"({"a":1})", "a: 1 is not allowed"},
      {R"({"type":"object"})", "{}", ""},
  };
  for (const Case& c : cases) {
    core::JsonValue schema = json(c.schema);
    auto compiled = compile_submit_schema(schema);
    ASSERT_TRUE(compiled.has_value()) << c.schema << ": " << compiled.error();
    auto refusal = validate_submission(*compiled, schema, json(c.value));
    if (*c.refusal == '\0') {
      EXPECT_FALSE(refusal.has_value()) << c.schema << " " << refusal.value_or("");
    } else {
      // The "(valid)" fallback makes an unexpected pass show up as a readable mismatch.
      EXPECT_EQ(refusal.value_or("(valid)"), c.refusal) << c.schema << " " << c.value;
    }
  }
}

TEST(SubmitValidation, RefusalsAreCutTo500Characters) {
  core::JsonValue schema = json(R"({"maxLength":1})");
  auto compiled = compile_submit_schema(schema);
  ASSERT_TRUE(compiled.has_value());
  // The value is 602 characters with its quotes, so a message repeating it whole cannot fit in
  // 500.
  std::string long_text = "\"" + std::string(300, 'e') + std::string(300, 'x') + "\"";
  auto refusal = validate_submission(*compiled, schema, json(long_text));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->size(), 500u);
  EXPECT_TRUE(refusal->starts_with("the answer: \"eee"));
}

TEST(SubmitValidation, NamesInByteOrder) {
  // Byte order puts "B" before "a", and a quote inside a name is escaped.
  EXPECT_EQ(quoted_name_list({"b", "a\"q", "B"}), R"("B", "a\"q", "b")");
  EXPECT_EQ(disallowed_properties_message({"z"}), R"(the property "z" is not allowed)");
  // A bad schema is refused when it is compiled, before any value is seen.
  EXPECT_FALSE(compile_submit_schema(json(R"({"type":5})")).has_value());
}

}  // namespace
}  // namespace zu::runtime
