// The error record of the validator (kinds, locations, alternatives), its refusals and its limits.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/jsonschema/json_schema.hpp"

namespace zu::core {
namespace {

// Compiles small schema literals, validates small JSON values against them and compares the
// outcome with an expected record, refusal or limit. J turns text into a value and compile turns
// schema text into a compiled schema; on bad input both mark the test as failed and still return
// an object. Tests that expect a refusal call JsonSchema::compile themselves, because the helper
// would count the refusal as a failure. Limits and the format and content switches travel in
// SchemaOptions, and referenced documents come from a SchemaRegistry passed by pointer.
JsonValue J(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message);
  return v ? std::move(*v) : JsonValue();
}

// A fatal assertion needs a function that returns void, so a refusal is recorded with ADD_FAILURE
// and the test runs on. The schema it then gets is `false`, which accepts no value, so a later
// check that expects a valid value fails too.
JsonSchema compile(std::string_view schema, const SchemaOptions& options = {},
                   const SchemaRegistry* registry = nullptr) {
  auto s = JsonSchema::compile(J(schema), options, registry);
  if (!s) {
    ADD_FAILURE() << schema << ": " << s.error().message;
    return *JsonSchema::compile(JsonValue(false));
  }
  return std::move(*s);
}

// One row of the table below. The message is left out of it, since the test checks only its style.
struct KindCase {
  std::string_view schema, value;
  SchemaErrorKind kind;
  // Both locations are JSON Pointers, so the empty string means the root. The keyword is empty
  // when the subschema is plain `false`, as there is no keyword to blame. failing_value is JSON
  // text for the value at instance_location, which for `/1` in `[3,1]` is `1` and not the list.
  std::string_view instance_location, keyword, schema_location, failing_value;
};

// Each pair is built to break one rule, so that exactly one error comes back. Rules about an
// object or list as a whole, such as additionalProperties or uniqueItems, are reported at that
// container and not at the member that broke them. An error reached through `$ref` carries the
// location of the target, as in `/$defs/s/type`.
TEST(SchemaErrors, KindLocationsKeywordAndValue) {
  const KindCase cases[] = {
      {R"({"type":"string"})", "5", SchemaErrorKind::Type, "", "type", "/type", "5"},
      {R"({"properties":{"a":{"type":"integer"}}})", R"({"a":"x"})", SchemaErrorKind::Type, "/a", "type",
       "/properties/a/type", R"("x")"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "null", SchemaErrorKind::AnyOf, "", "anyOf",
       "/anyOf", "null"},
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", "null", SchemaErrorKind::OneOfNone, "", "oneOf",
       "/oneOf", "null"},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3", SchemaErrorKind::OneOfMany, "", "oneOf",
       "/oneOf", "3"},
      {R"({"properties":{"a":true},"additionalProperties":false})", R"({"a":1,"b":2})",
       SchemaErrorKind::AdditionalProperties, "", "additionalProperties", "/additionalProperties",
       R"({"a":1,"b":2})"},
      {R"({"required":["a"]})", "{}", SchemaErrorKind::Required, "", "required", "/required", "{}"},
      {R"({"items":{"minimum":2}})", "[3,1]", SchemaErrorKind::Minimum, "/1", "minimum", "/items/minimum",
       "1"},
      {R"({"properties":{"a/b":{"properties":{"c~d":false}}}})", R"({"a/b":{"c~d":1}})",
       SchemaErrorKind::FalseSchema, "/a~1b/c~0d", "", "/properties/a~1b/properties/c~0d", "1"},
      {R"({"not":{}})", "1", SchemaErrorKind::Not, "", "not", "/not", "1"},
      {R"({"const":1})", "2", SchemaErrorKind::Const, "", "const", "/const", "2"},
      {R"({"enum":[1,"a"]})", "3", SchemaErrorKind::Enum, "", "enum", "/enum", "3"},
      {R"({"uniqueItems":true})", "[1,2,1]", SchemaErrorKind::UniqueItems, "", "uniqueItems", "/uniqueItems",
       "[1,2,1]"},
      {R"({"properties":{"a":true},"unevaluatedProperties":false})", R"({"a":1,"b":1})",
       SchemaErrorKind::UnevaluatedProperties, "", "unevaluatedProperties", "/unevaluatedProperties",
       R"({"a":1,"b":1})"},
      {R"({"prefixItems":[true],"unevaluatedItems":false})", "[1,2]", SchemaErrorKind::UnevaluatedItems, "",
       "unevaluatedItems", "/unevaluatedItems", "[1,2]"},
      {R"({"$defs":{"s":{"type":"string"}},"properties":{"x":{"$ref":"#/$defs/s"}}})", R"({"x":1})",
       SchemaErrorKind::Type, "/x", "type", "/$defs/s/type", "1"},
      {R"({"contains":{"type":"string"}})", "[1]", SchemaErrorKind::Contains, "", "contains", "/contains",
       "[1]"},
      {R"({"contains":{"type":"string"},"maxContains":1})", R"(["a","b"])", SchemaErrorKind::MaxContains, "",
       "maxContains", "/maxContains", R"(["a","b"])"},
      {R"({"propertyNames":{"maxLength":2}})", R"({"abc":1})", SchemaErrorKind::PropertyNames, "",
       "propertyNames", "/propertyNames", R"({"abc":1})"},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", SchemaErrorKind::DependentRequired, "",
       "dependentRequired", "/dependentRequired", R"({"a":1})"},
      {R"({"prefixItems":[true],"items":false})", "[1,2]", SchemaErrorKind::Items, "", "items", "/items",
       "[1,2]"},
      {R"({"if":{"type":"string"},"then":{"minLength":3}})", R"("ab")", SchemaErrorKind::MinLength, "",
       "minLength", "/then/minLength", R"("ab")"},
      {R"({"multipleOf":0.5})", "1.25", SchemaErrorKind::MultipleOf, "", "multipleOf", "/multipleOf", "1.25"},
      {R"({"exclusiveMaximum":3})", "3", SchemaErrorKind::ExclusiveMaximum, "", "exclusiveMaximum",
       "/exclusiveMaximum", "3"},
      {R"({"pattern":"^a"})", R"("ba")", SchemaErrorKind::Pattern, "", "pattern", "/pattern", R"("ba")"},
      {R"({"maxProperties":1})", R"({"a":1,"b":2})", SchemaErrorKind::MaxProperties, "", "maxProperties",
       "/maxProperties", R"({"a":1,"b":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " with " + std::string(c.value));
    // The schema and the value are both temporaries that are gone after this statement, so the
    // errors read below have to own their strings and values.
    auto errors = compile(c.schema).validate(J(c.value));
    // Fatal, because front() on an empty vector is undefined. It also leaves the whole test, so
    // the rows after a failing one are not run.
    ASSERT_EQ(errors.size(), 1u);
    const SchemaError& e = errors.front();
    // Comparing the names makes a mismatch print readable words where the enumerators would print
    // as numbers.
    EXPECT_EQ(schema_error_kind_name(e.kind), schema_error_kind_name(c.kind));
    EXPECT_EQ(e.instance_location, c.instance_location);
    // The record holds the place twice, as text and as a path, and the two must agree. Rendering
    // the path has to escape `/` as `~1` and `~` as `~0`, which the row with the keys `a/b` and
    // `c~d` exercises.
    EXPECT_EQ(json_pointer(e.instance_path), c.instance_location);
    EXPECT_EQ(e.keyword, c.keyword);
    EXPECT_EQ(e.schema_location, c.schema_location);
    EXPECT_EQ(json_pointer(e.schema_path), c.schema_location);
    EXPECT_TRUE(json_schema_equal(e.value, J(c.failing_value)));
    // The program's style: short, lower case, no final full stop.
    ASSERT_FALSE(e.message.empty());
    // Only an ASCII capital is refused here; a message may begin with a digit or a quote.
    EXPECT_FALSE(e.message[0] >= 'A' && e.message[0] <= 'Z') << e.message;
    EXPECT_NE(e.message.back(), '.') << e.message;
  }
}

TEST(SchemaErrors, DetailsOfTheRecord) {
  // The two undeclared properties share one error, whose names list carries both; the declared `a`
  // stays out of it. keyword_value is what the schema wrote for the keyword, here `false`.
  auto extra = compile(R"({"properties":{"a":true},"additionalProperties":false})")
                   .validate(J(R"({"b":1,"a":1,"c":2})"));
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0].names, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(extra[0].message, R"(the properties "b", "c" are not allowed)");
  EXPECT_EQ(extra[0].keyword_value, JsonValue(false));

  // Of the two required names `b` is present, so names holds just `a`, the missing one and not the
  // whole required list.
  auto missing = compile(R"({"required":["a","b"]})").validate(J(R"({"b":1})"));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].names, (std::vector<std::string>{"a"}));
  EXPECT_EQ(missing[0].message, R"(the property "a" is missing)");

  // 3 is a number and is at least 0, but it is no string, so matched holds the positions 0 and 1
  // within the oneOf array.
  auto many = compile(R"({"oneOf":[{"type":"number"},{"minimum":0},{"type":"string"}]})").validate(J("3"));
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].matched, (std::vector<std::size_t>{0, 1}));

  // A property name is validated as a string value of its own. `ok` fits the pattern and `Bad`
  // fails on its capital, so the outer error names the property while the nested one says which
  // rule the name broke and has the name itself as its value.
  auto name = compile(R"({"propertyNames":{"pattern":"^[a-z]+$"}})").validate(J(R"({"ok":1,"Bad":2})"));
  ASSERT_EQ(name.size(), 1u);
  EXPECT_EQ(name[0].names, (std::vector<std::string>{"Bad"}));
  ASSERT_EQ(name[0].nested.size(), 1u);
  EXPECT_EQ(name[0].nested[0].kind, SchemaErrorKind::Pattern);
  EXPECT_EQ(name[0].nested[0].value, JsonValue("Bad"));

  // The message joins the allowed types with "or", while keyword_value keeps the array as the
  // schema has it.
  auto type = compile(R"({"type":["string","null"]})").validate(J("1.5"));
  ASSERT_EQ(type.size(), 1u);
  EXPECT_EQ(type[0].message, "expected string or null, found number");
  EXPECT_EQ(type[0].keyword_value, J(R"(["string","null"])"));
}

// alternatives holds one list of errors for each branch, at the same index as the branch in the
// schema, so a reader can tell why each one was turned down.
TEST(SchemaErrors, AlternativesCarryTheirOwnErrors) {
  auto schema = compile(
      R"({"anyOf":[{"type":"string"},{"type":"object","properties":{"n":{"type":"integer"},"m":{"maxLength":1}}}]})");
  // The value is an object, so branch 0 stops at its type with one error at the root. Branch 1
  // accepts the type and then fails twice: `n` is a string where an integer is wanted, and `yy`
  // has two characters against a maxLength of 1.
  auto errors = schema.validate(J(R"({"n":"x","m":"yy"})"));
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_EQ(errors[0].kind, SchemaErrorKind::AnyOf);
  ASSERT_EQ(errors[0].alternatives.size(), 2u);
  ASSERT_EQ(errors[0].alternatives[0].size(), 1u);
  EXPECT_EQ(errors[0].alternatives[0][0].kind, SchemaErrorKind::Type);
  EXPECT_EQ(errors[0].alternatives[0][0].instance_location, "");
  ASSERT_EQ(errors[0].alternatives[1].size(), 2u);
  EXPECT_EQ(errors[0].alternatives[1][0].instance_location, "/n");
  // The location of a nested error still starts at the root of the schema, not at the branch,
  // hence the `/anyOf/1` in front.
  EXPECT_EQ(errors[0].alternatives[1][0].schema_location, "/anyOf/1/properties/n/type");
  EXPECT_EQ(errors[0].alternatives[1][1].instance_location, "/m");
  EXPECT_EQ(errors[0].alternatives[1][1].kind, SchemaErrorKind::MaxLength);

  // A oneOf with no matching branch reports its branches in the same way. `{}` is no string, which
  // fails branch 0, and lacks `a`, which fails branch 1.
  auto none = compile(R"({"oneOf":[{"type":"string"},{"required":["a"]}]})").validate(J("{}"));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].kind, SchemaErrorKind::OneOfNone);
  ASSERT_EQ(none[0].alternatives.size(), 2u);
  EXPECT_EQ(none[0].alternatives[1][0].kind, SchemaErrorKind::Required);
}

// Validation goes on after the first error. The value lists `b` before `a` while the schema
// declares `a` first, so the expected order shows that property errors follow the value, after the
// one for required. `items` adds nothing, since it applies to lists and the value is an object.
TEST(SchemaErrors, EveryErrorInAStableOrder) {
  auto schema = compile(R"({"required":["c"],"properties":{"a":{"type":"string"},"b":{"minimum":5}},
                            "items":false})");
  JsonValue value = J(R"({"b":2,"a":1})");
  auto first = schema.validate(value);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].kind, SchemaErrorKind::Required);
  EXPECT_EQ(first[1].instance_location, "/b");
  EXPECT_EQ(first[2].instance_location, "/a");
  auto second = schema.validate(value);
  ASSERT_EQ(second.size(), first.size());
  // A second run on the same compiled schema must give the same messages in the same places, so
  // validating may leave no state behind that changes a later result.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(second[i].message, first[i].message);
  EXPECT_FALSE(schema.is_valid(value));
  EXPECT_TRUE(schema.is_valid(J(R"({"a":"x","b":7,"c":null})")));
}

TEST(SchemaErrors, NumbersAndLengthsAsTheDraftSays) {
  // A float with no fractional part counts as an integer, even 1e20, which is beyond the range of
  // 64-bit integers. 2.5 does not.
  EXPECT_TRUE(compile(R"({"type":"integer"})").is_valid(JsonValue::float_unchecked(2.0)));
  EXPECT_TRUE(compile(R"({"type":"integer"})").is_valid(JsonValue::float_unchecked(1e20)));
  EXPECT_FALSE(compile(R"({"type":"integer"})").is_valid(JsonValue::float_unchecked(2.5)));
  EXPECT_TRUE(compile(R"({"const":1})").is_valid(JsonValue::float_unchecked(1.0)));
  // Equality goes by numeric value at every depth: 1.0 equals 1 in the list, and 2.0 equals 2 in
  // the object inside it.
  EXPECT_TRUE(compile(R"({"enum":[[1,{"a":2}]]})")
                  .is_valid(JsonList{JsonValue::float_unchecked(1.0), J(R"({"a":2.0})")}));
  // By the same rule 1 and 1.0 are duplicates, although one is stored as an integer and the other
  // as a float.
  EXPECT_FALSE(
      compile(R"({"uniqueItems":true})").is_valid(JsonList{JsonValue(1), JsonValue::float_unchecked(1.0)}));
  // Length is counted in code points. The text has six bytes, two for the first character and four
  // for the second, and would be three UTF-16 units, yet its length is 2: it fits a maxLength of 2
  // and misses a minLength of 3.
  EXPECT_TRUE(compile(R"({"maxLength":2})").is_valid(JsonValue("\xc3\xa9\xf0\x9f\x98\x80")));
  EXPECT_FALSE(compile(R"({"minLength":3})").is_valid(JsonValue("\xc3\xa9\xf0\x9f\x98\x80")));
  // Built by hand and not from text, because the JSON reader refuses integer literals beyond 2^53.
  JsonObject top;
  top.emplace("maximum", JsonValue(std::uint64_t{18446744073709551615ULL}));
  auto at_most_top = JsonSchema::compile(JsonValue(std::move(top)));
  ASSERT_TRUE(at_most_top);
  EXPECT_TRUE(at_most_top->is_valid(JsonValue(std::uint64_t{18446744073709551615ULL})));
  // The float is 2^64, one more than the maximum of 2^64 - 1. Turning that maximum into a double
  // rounds it up to 2^64, so a comparison made in doubles would see two equal numbers and wrongly
  // accept this value.
  EXPECT_FALSE(at_most_top->is_valid(JsonValue::float_unchecked(18446744073709551616.0)));
  EXPECT_FALSE(compile(R"({"minimum":0})").is_valid(JsonValue(std::int64_t{-1})));
  // 0.00751 is 75.1 times the divisor and 0.0075 is 75 times. The decimal 0.0001 has no exact
  // binary form, so a bare floating-point remainder test could get the second one wrong.
  EXPECT_FALSE(compile(R"({"multipleOf":0.0001})").is_valid(J("0.00751")));
  EXPECT_TRUE(compile(R"({"multipleOf":0.0001})").is_valid(J("0.0075")));
  // A large number and a tiny divisor: the float quotient overflows, which is no multiple.
  EXPECT_FALSE(compile(R"({"type":"integer","multipleOf":0.123456789})").is_valid(J("1e308")));
}

// The code must match exactly, while message_part need only occur somewhere in the message.
struct RefusalCase {
  std::string_view schema, code, message_part;
};

// The table covers three codes: a keyword with a bad value, a reference that leads nowhere, and
// references that come back to the same schema without stepping into the value, which would never
// end. Where a message_part begins with a pointer it gives the place of the faulty keyword, and
// `(schema)` is used for the root.
TEST(SchemaCompile, RefusesSchemasThatAreNotValid) {
  const RefusalCase cases[] = {
      {R"({"type":"strin"})", "schema_invalid", R"(/type: "strin" names no JSON type)"},
      {R"({"type":[]})", "schema_invalid", "at least one type"},
      {R"({"minLength":-1})", "schema_invalid", "/minLength: expected a non-negative integer"},
      {R"({"maxItems":1.5})", "schema_invalid", "/maxItems: expected a non-negative integer"},
      {R"({"pattern":"("})", "schema_invalid", "/pattern: the pattern \"(\" does not compile"},
      {R"({"patternProperties":{"\\a":true}})", "schema_invalid", "/patternProperties: the pattern"},
      {R"({"properties":[]})", "schema_invalid", "/properties: expected an object of schemas"},
      {R"({"allOf":[]})", "schema_invalid", "/allOf: expected a non-empty array of schemas"},
      {R"({"items":3})", "schema_invalid", "/items: expected a schema"},
      {R"({"properties":{"a":{"minimum":"1"}}})", "schema_invalid",
       "/properties/a/minimum: expected a number"},
      {R"({"required":["a","a"]})", "schema_invalid", "listed twice"},
      {R"({"multipleOf":0})", "schema_invalid", "greater than 0"},
      {R"({"$anchor":"1x"})", "schema_invalid", "/$anchor"},
      {R"({"$id":"http://x.test/a#frag"})", "schema_invalid", "fragment"},
      {"[]", "schema_invalid", "(schema): expected a schema"},
      {R"({"$ref":"#/$defs/missing"})", "schema_unresolved", "points at nothing"},
      {R"({"$ref":"#nowhere"})", "schema_unresolved", "not defined"},
      {R"({"$ref":"http://example.test/remote.json"})", "schema_unresolved", "does not resolve"},
      {R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})", "schema_cycle",
       "refers back to itself"},
      {R"({"allOf":[{"$ref":"#"}]})", "schema_cycle", "refers back to itself"},
      {R"({"$dynamicAnchor":"m","anyOf":[{"type":"string"},{"$dynamicRef":"#m"}]})", "schema_cycle",
       "itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto compiled = JsonSchema::compile(J(c.schema));
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().code, c.code);
    EXPECT_NE(compiled.error().message.find(c.message_part), std::string::npos) << compiled.error().message;
  }
  // Keywords nobody knows are ignored, whatever their value.
  EXPECT_TRUE(JsonSchema::compile(J(R"({"x-zu-file":{"kind":3},"minimumish":"a"})")));
}

// Wraps the leaf in depth objects of one key each: key `not`, depth 2 and leaf `{}` give
// `{"not":{"not":{}}}`. A depth of 0 returns the leaf unchanged. Building with a loop keeps the
// construction itself free of recursion.
JsonValue nested(std::string_view key, std::size_t depth, JsonValue leaf) {
  JsonValue v = std::move(leaf);
  for (std::size_t i = 0; i < depth; ++i) {
    JsonObject o;
    o.emplace(std::string(key), std::move(v));
    // The old v has been moved into the object, so it must be given this new value before the next
    // round uses it.
    v = JsonValue(std::move(o));
  }
  return v;
}

TEST(SchemaCompile, RefusesSchemasNestedTooDeep) {
  SchemaOptions options;
  options.max_depth = 64;
  // 100 levels exceed the bound of 64 and are refused at compile time, before there is a value to
  // check; the 30 levels below stay under it.
  auto compiled = JsonSchema::compile(nested("not", 100, JsonValue(JsonObject{})), options);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().code, "schema_too_deep");
  EXPECT_TRUE(JsonSchema::compile(nested("not", 30, JsonValue(JsonObject{})), options));
  // The default bound holds on an ordinary stack, both ways.
  auto too_deep = JsonSchema::compile(nested("not", 700, JsonValue(JsonObject{})));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().code, "schema_too_deep");
  // 500 levels compile under the default bound where 700 did not, so a new default has to stay
  // between the two for this test to hold.
  auto deepest = JsonSchema::compile(nested("items", 500, JsonValue(JsonObject{})));
  ASSERT_TRUE(deepest) << deepest.error().message;
  JsonValue list = JsonValue(JsonList{});
  for (int i = 0; i < 1000; ++i) list = JsonValue(JsonList{std::move(list)});
  // The value is deeper than the schema, but the last `items` ends in `{}`, which accepts what it
  // gets without looking inside. Depth in the value costs nothing where no subschema follows it.
  EXPECT_TRUE(deepest->is_valid(list));
  // This reference to the root is no cycle, because `items` steps into an element before each
  // return. It therefore compiles, and it is the depth of the value that runs into the limit
  // during validation.
  auto recursive = JsonSchema::compile(J(R"({"items":{"$ref":"#"}})"));
  ASSERT_TRUE(recursive);
  auto errors = recursive->validate(list);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, SchemaErrorKind::DepthLimit);
}

// max_depth bounds validation as well as compiling. A value too deep to check must not pass, so
// is_valid says false and validate returns a single DepthLimit error, not one for each level left.
// At 50 levels the innermost 1 is reached, and additionalProperties does not apply to a number.
TEST(SchemaValidate, DeepValuesStopAtTheDepthLimit) {
  SchemaOptions options;
  options.max_depth = 200;
  auto schema = compile(R"({"additionalProperties":{"$ref":"#"}})", options);
  JsonValue deep = nested("a", 1000, JsonValue(1));
  EXPECT_FALSE(schema.is_valid(deep));
  auto errors = schema.validate(deep);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, SchemaErrorKind::DepthLimit);
  EXPECT_TRUE(schema.is_valid(nested("a", 50, JsonValue(1))));
}

TEST(SchemaValidate, PatternThatCannotRunToItsEndIsItsOwnFailure) {
  SchemaOptions options;
  options.pattern_match_limit = 10'000;
  // The 40 letters can be divided among the repeats of `(a+)+` in 2^39 ways, and the final `!`
  // makes them all fail, so the search uses up its 10,000 steps first. The result has its own kind
  // because "no match" was never established.
  std::string text(40, 'a');
  text += "!";
  auto errors = compile(R"({"pattern":"^(a+)+$"})", options).validate(JsonValue(text));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, SchemaErrorKind::PatternLimit);
  EXPECT_NE(errors[0].message.find("could not run to its end"), std::string::npos);

  // The same text as a property name. Whether the pattern applies to it cannot be decided, so this
  // is an error even though the subschema is `true` and would accept the property's value.
  JsonObject o;
  o.emplace(text, JsonValue(1));
  auto keys = compile(R"({"patternProperties":{"^(a+)+$":true}})", options).validate(JsonValue(std::move(o)));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].kind, SchemaErrorKind::PatternLimit);
  EXPECT_EQ(keys[0].keyword, "patternProperties");
}

TEST(SchemaValidate, FormatAndContentAreAnnotationsUnlessAsked) {
  SchemaOptions asserting;
  asserting.assert_formats = true;
  asserting.assert_content = true;
  struct Case {
    std::string_view schema, value;
  } cases[] = {
      {R"({"format":"date"})", R"("2020-13-01")"},
      {R"({"format":"ipv4"})", R"("1.2.3.256")"},
      {R"({"format":"email"})", R"("no-at-sign")"},
      {R"({"contentEncoding":"base64"})", R"("not base64!")"},
      {R"({"contentMediaType":"application/json"})", R"("{not json")"},
      {R"({"contentMediaType":"application/json","contentSchema":{"type":"integer"}})", R"("\"x\"")"},
  };
  // Each value breaks its format or content rule, so the default options must accept it and the
  // asserting ones refuse it. In the last row the string does hold JSON, but that JSON is a string
  // where contentSchema wants an integer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_TRUE(compile(c.schema).is_valid(J(c.value)));
    EXPECT_FALSE(compile(c.schema, asserting).is_valid(J(c.value)));
  }
  // 2020 is a leap year, so 29 February is a real date. The next line shows that a format name the
  // validator does not know passes even when formats are asserted.
  EXPECT_TRUE(compile(R"({"format":"date"})", asserting).is_valid(J(R"("2020-02-29")")));
  EXPECT_TRUE(compile(R"({"format":"no-such-format"})", asserting).is_valid(J(R"("anything")")));
}

TEST(SchemaRegistryUse, RemoteDocumentsComeFromTheRegistry) {
  SchemaRegistry registry;
  registry.add("http://example.test/defs.json", J(R"({"$defs":{"name":{"type":"string","minLength":1}}})"));
  registry.add("urn:example:positive", J(R"({"minimum":0})"));
  // The relative `defs.json` is resolved against the `$id` of the root, which gives the address
  // the first document was registered under. The URN is absolute already and is looked up as
  // written.
  auto schema = compile(R"({"$id":"http://example.test/root.json",
                            "properties":{"n":{"$ref":"defs.json#/$defs/name"},"p":{"$ref":"urn:example:positive"}}})",
                        {}, &registry);
  EXPECT_TRUE(schema.is_valid(J(R"({"n":"x","p":1})")));
  auto errors = schema.validate(J(R"({"n":"","p":-1})"));
  ASSERT_EQ(errors.size(), 2u);
  // schema_location is relative to the document named in schema_resource, so it starts at `/$defs`
  // there and says nothing of the `/properties/n` through which the reference was reached.
  EXPECT_EQ(errors[0].schema_resource, "http://example.test/defs.json");
  EXPECT_EQ(errors[0].schema_location, "/$defs/name/minLength");
  EXPECT_EQ(errors[1].schema_resource, "urn:example:positive");
  // Without the registry the same schema does not compile.
  EXPECT_FALSE(JsonSchema::compile(J(R"({"$id":"http://example.test/root.json","$ref":"defs.json"})")));
}

TEST(SchemaValidate, UrnBaseAndAnchors) {
  // The base is a URN, so a lone `#str` has to stay in the same document and find the anchor. The
  // other reference spells out the schema's own `$id` with a pointer behind it, and must resolve
  // to this schema with no registry given.
  auto schema = compile(R"({"$id":"urn:uuid:deadbeef-1234-ffff-ffff-4321feebdaed",
                            "$defs":{"s":{"$anchor":"str","type":"string"}},
                            "properties":{"a":{"$ref":"#str"},
                                          "b":{"$ref":"urn:uuid:deadbeef-1234-ffff-ffff-4321feebdaed#/$defs/s"}}})");
  EXPECT_TRUE(schema.is_valid(J(R"({"a":"x","b":"y"})")));
  EXPECT_EQ(schema.validate(J(R"({"a":1,"b":2})")).size(), 2u);
}

TEST(SchemaValidate, DynamicReferencesFollowTheDynamicScope) {
  // A generic list whose items a caller narrows through a dynamic anchor.
  SchemaRegistry registry;
  // On its own this list accepts any element, because its `item` anchor sits on a schema without
  // constraints.
  registry.add("http://example.test/list.json", J(R"({"$id":"http://example.test/list.json",
      "$defs":{"item":{"$dynamicAnchor":"item"}},"type":"array","items":{"$dynamicRef":"#item"}})"));
  // The outer schema declares the same dynamic anchor with a string type. It is entered first, so
  // `$dynamicRef` inside the list resolves to this one, the outermost in scope. With an ordinary
  // static lookup the 2 in `["a",2]` would pass.
  auto strings = compile(R"({"$id":"http://example.test/strings.json","$ref":"list.json",
      "$defs":{"item":{"$dynamicAnchor":"item","type":"string"}}})",
                         {}, &registry);
  EXPECT_TRUE(strings.is_valid(J(R"(["a","b"])")));
  auto errors = strings.validate(J(R"(["a",2])"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].instance_location, "/1");
  EXPECT_EQ(errors[0].kind, SchemaErrorKind::Type);
}

}  // namespace
}  // namespace zu::core
