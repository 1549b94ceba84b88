// Input declarations compiled to the input schema: forms, member order, required inputs and refusals.

#include <gtest/gtest.h>

#include <map>

#include "core/value/value.hpp"
#include "core/inputs/input_schema.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core {
namespace {

// A text that does not load marks the test as failed but lets it go on with a null value, so the
// other cases of a table still run.
JsonValue schema_yaml(std::string_view text) {
  auto v = load_yaml(text, "test.yaml");
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : JsonValue();
}

// Answers references from a table and counts the calls.
class TableResolver : public InputRefResolver {
 public:
  // `std::less<>` lets `find` take a string_view directly, without building a string for each
  // lookup.
  std::map<std::string, JsonValue, std::less<>> table;
  int calls = 0;
  Result<JsonValue> resolve(std::string_view reference) override {
    ++calls;
    auto it = table.find(reference);
    // A reference that is not in the table fails as an Input error, which lets tests follow a
    // resolver's error through the schema builder.
    if (it == table.end()) return fail(ErrorClass::Input, "$ref " + std::string(reference) + " names nothing");
    return it->second;
  }
};

// Compiles a whole inputs mapping and gives either its JSON or the error text. Without a resolver,
// a `$ref` in it cannot be followed.
std::string compiled(std::string_view yaml, InputRefResolver* resolver = nullptr) {
  auto schema = build_input_schema(schema_yaml(yaml), resolver);
  return schema ? compact_json(*schema) : schema.error().message;
}

// Compiles one declaration as if it were the input `x`, so messages start with `inputs.x`. The
// context is left at its defaults and has no resolver, which is what the `$ref` case among the
// refusals relies on.
std::string field(std::string_view yaml) {
  InputSchemaContext context;
  auto schema = compile_input_schema(context, schema_yaml(yaml), "inputs.x");
  return schema ? compact_json(*schema) : schema.error().message;
}

TEST(BuildInputSchema, TheEnvelope) {
  // `required` is left out altogether when no input is required, instead of being written as an
  // empty list.
  EXPECT_EQ(compiled("{}"),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{},"additionalProperties":false})");
  // Properties keep the order of declaration, `b` before `a`. Only `b` is required, because `a`
  // has a default.
  EXPECT_EQ(compiled("{b: {type: string}, a: {type: integer, default: 1}}"),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":)"
            R"({"b":{"type":"string"},"a":{"default":1,"type":"integer"}},"additionalProperties":false,"required":["b"]})");
}

TEST(CompileInputSchema, TypedFields) {
  // Keywords come first, in the order written and under their JSON Schema names, then the type. An
  // optional input gains null as a type and as its default only if it has no default: with
  // `default: hi` the type stays a plain string. `kind` is dropped for a type that is not a file,
  // and a `glob` text such as `yes-please` counts as true.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{type: string, optional: true}", R"({"type":["string","null"],"default":null})"},
      {"{type: string, optional: true, default: hi}", R"({"default":"hi","type":"string"})"},
      {"{type: integer, default: 3, minimum: 1}", R"({"default":3,"minimum":1,"type":"integer"})"},
      {"{minimum: 0, type: number, exclusive_maximum: 1, multiple_of: 0.5}",
       R"({"minimum":0,"exclusiveMaximum":1,"multipleOf":0.5,"type":"number"})"},
      {"{type: boolean, description: Go}", R"({"description":"Go","type":"boolean"})"},
      {"{type: file, kind: image}", R"({"type":"string","x-zu-file":{"kind":"image"}})"},
      {"{type: file, kind: 3}", R"({"type":"string","x-zu-file":{"kind":3}})"},
      {"{type: files}", R"({"type":"array","items":{"type":"string"},"x-zu-file":{"kind":"file","many":true,"glob":false}})"},
      {"{type: files, kind: image, glob: yes-please, min_items: 1}",
       R"({"minItems":1,"type":"array","items":{"type":"string"},"x-zu-file":{"kind":"image","many":true,"glob":true}})"},
      {"{type: file, optional: true}", R"({"type":["string","null"],"x-zu-file":{"kind":"file"},"default":null})"},
      {"{type: string, kind: image}", R"({"type":"string"})"},
      {"{type: list, items: {type: string, pattern: '^a+$'}, max_items: 3}",
       R"({"maxItems":3,"type":"array","items":{"pattern":"^a+$","type":"string"}})"},
      {"{type: map, values: {type: integer}}", R"({"type":"object","additionalProperties":{"type":"integer"}})"},
      {"{type: list, items: {type: list, items: {type: boolean}}, optional: true}",
       R"({"type":["array","null"],"items":{"type":"array","items":{"type":"boolean"}},"default":null})"},
      {"{type: string, enum: [a, b], examples: [a], format: email, min_length: 1, max_length: 9}",
       R"({"enum":["a","b"],"examples":["a"],"format":"email","minLength":1,"maxLength":9,"type":"string"})"},
  };
  for (const auto& [yaml, schema] : cases) EXPECT_EQ(field(yaml), schema) << yaml;
}

TEST(CompileInputSchema, NestedObjects) {
  // A mapping without `type` is a group of inputs, closed to other members, that lists its own
  // required ones.
  EXPECT_EQ(field("{color: {type: string}, size: {type: string, default: s}}"),
            R"({"type":"object","properties":{"color":{"type":"string"},"size":{"default":"s","type":"string"}},)"
            R"("additionalProperties":false,"required":["color"]})");
  EXPECT_EQ(field("{}"), R"({"type":"object","properties":{},"additionalProperties":false})");
  // `description` is read as the name of a member here because its value is a mapping and no
  // `type` stands beside it.
  EXPECT_EQ(field("{description: {type: string}}"),
            R"({"type":"object","properties":{"description":{"type":"string"}},"additionalProperties":false,"required":["description"]})");
}

TEST(CompileInputSchema, Refusals) {
  // The engine has no lookahead or backreferences, so such patterns are refused here and not at
  // run time. Paths grow by `[]` for each list level, `{}` for each map level and `.name` for each
  // member, so `inputs.x[][]` is the item type of a list of lists. Unknown keywords are sorted in
  // the message.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"string", "inputs.x: an input is a mapping"},
      {"[1]", "inputs.x: an input is a mapping"},
      {"{type: text}", "inputs.x: unknown type 'text'"},
      {"{type: [string, null]}", "inputs.x: unknown type ['string', None]"},
      {"{type: null}", "inputs.x: unknown type None"},
      {"{type: string, zeta: 1, alpha: 2, minlength: 3}", "inputs.x: unknown keyword alpha, minlength, zeta"},
      {"{type: string, pattern: '(?=a)b'}", "inputs.x: pattern '(?=a)b' is not a regular expression"},
      {"{type: string, pattern: '(a)\\1'}", "inputs.x: pattern '(a)\\\\1' is not a regular expression"},
      {"{type: string, pattern: '[a-'}", "inputs.x: pattern '[a-' is not a regular expression"},
      {"{type: list}", "inputs.x: a list declares its items"},
      {"{type: list, items: string}", "inputs.x: a list declares its items"},
      {"{type: list, items: {type: list, items: {type: nope}}}", "inputs.x[][]: unknown type 'nope'"},
      {"{type: map}", "inputs.x: a map declares its values"},
      {"{type: map, values: {type: map, values: 3}}", "inputs.x{}: a map declares its values"},
      {"{type: map, values: {type: nope}}", "inputs.x{}: unknown type 'nope'"},
      {"{style: {color: 3}}", "inputs.x.style.color: an input is a mapping"},
      {"{description: Words}", "inputs.x.description: an input is a mapping"},
      {"{$ref: 'a.yaml#/inputs/x'}", "inputs.x: $ref needs the referenced workflow"},
      // Unknown members are told before a bad type or pattern.
      {"{type: nope, pattern: '(', extra: 1}", "inputs.x: unknown keyword extra"},
      {"{type: nope, pattern: '('}", "inputs.x: pattern '(' is not a regular expression"},
  };
  for (const auto& [yaml, message] : cases) EXPECT_EQ(field(yaml), message) << yaml;
  // A pattern left to the JSON Schema validator when it is not a text.
  EXPECT_EQ(field("{type: string, pattern: 3}"), R"({"pattern":3,"type":"string"})");
}

TEST(CompileInputSchema, PatternsWithinTheEngineLimits) {
  // Builds 251 nested groups around one letter, a single level more than is accepted.
  std::string deep;
  for (int i = 0; i < 251; ++i) deep += "(";
  deep += "a";
  for (int i = 0; i < 251; ++i) deep += ")";
  EXPECT_EQ(field("{type: string, pattern: '" + deep + "'}"),
            "inputs.x: pattern '" + deep + "' is not a regular expression");
  // Cutting one character from each end removes the outermost pair: 503 characters become 501,
  // that is 250 brackets, the letter and 250 brackets.
  std::string shallow = deep.substr(1, deep.size() - 2);  // 250 deep
  EXPECT_NE(field("{type: string, pattern: '" + shallow + "'}").find("\"pattern\""), std::string::npos);
  // Brackets inside a character class are literal and add no depth, so 300 repeats of one are
  // fine.
  EXPECT_NE(field("{type: string, pattern: '[(]{300}'}").find("\"pattern\""), std::string::npos);
  // Only three groups deep, but the repeats multiply to 1000 x 1000 x 1000 copies of the letter,
  // which is over the engine's size limit.
  EXPECT_EQ(field("{type: string, pattern: '(((a{1000}){1000}){1000})'}"),
            "inputs.x: pattern '(((a{1000}){1000}){1000})' is not a regular expression");
}

TEST(CompileInputSchema, ReferencesCompileToWhatTheyName) {
  TableResolver resolver;
  // `alias` leads to `size` through a second reference, the two `loop` entries name each other,
  // and `bad` can be resolved but not compiled.
  resolver.table["shared.yaml#/inputs/size"] = schema_yaml("{type: integer, minimum: 1}");
  resolver.table["shared.yaml#/inputs/alias"] = schema_yaml("{$ref: 'shared.yaml#/inputs/size'}");
  resolver.table["loop.yaml#/a"] = schema_yaml("{$ref: 'loop.yaml#/b'}");
  resolver.table["loop.yaml#/b"] = schema_yaml("{$ref: 'loop.yaml#/a'}");
  resolver.table["bad.yaml#/x"] = schema_yaml("{type: nope}");
  // The result is the schema at the end of the chain. `optional` beside the reference only takes
  // `n` out of `required`: the type gains no null, no default is added, and the description is not
  // carried over.
  EXPECT_EQ(compiled("{n: {$ref: 'shared.yaml#/inputs/alias', optional: true, description: Mine}}", &resolver),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":)"
            R"({"n":{"minimum":1,"type":"integer"}},"additionalProperties":false})");
  // Both inputs name the same target. Were the references being followed shared between siblings,
  // the second would be taken for a loop.
  EXPECT_EQ(compiled("{n: {$ref: 'shared.yaml#/inputs/size'}, m: {$ref: 'shared.yaml#/inputs/size'}}", &resolver)
                .find("refers back"),
            std::string::npos);  // siblings never see each other's references
  // The chain goes from a to b and back to a, and is stopped when a comes up again. The message
  // names the input where it started.
  EXPECT_EQ(compiled("{start: {$ref: 'loop.yaml#/a'}}", &resolver),
            "inputs.start: $ref loop.yaml#/a refers back to itself");
  // An error from the resolver is passed on as it is, whereas a fault in the declaration it
  // returned, as in the next check, is reported under the input that refers to it.
  EXPECT_EQ(compiled("{n: {$ref: 'missing.yaml#/x'}}", &resolver), "$ref missing.yaml#/x names nothing");
  EXPECT_EQ(compiled("{n: {$ref: 'bad.yaml#/x'}}", &resolver), "inputs.n: unknown type 'nope'");
  // A reference that is not a text is turned into one, so 3 is looked up as "3" and not found.
  EXPECT_EQ(compiled("{n: {$ref: 3, type: string}}", &resolver), "$ref 3 names nothing");  // $ref wins over type
}

TEST(IsRequiredInput, DefaultsOptionalAndNesting) {
  // A default counts even when it is null, and `optional: 0` is false, so that input remains
  // required. A group is required as soon as one of its members is, which makes the empty group
  // not required. For a reference only the members beside it count, so no resolver is needed. A
  // declaration that is not a mapping counts as required.
  const std::pair<std::string_view, bool> cases[] = {
      {"{type: string}", true},
      {"{type: string, optional: true}", false},
      {"{type: string, optional: 0}", true},
      {"{type: string, default: null}", false},
      {"{$ref: 'a.yaml#/x'}", true},
      {"{$ref: 'a.yaml#/x', optional: true}", false},
      {"{$ref: 'a.yaml#/x', default: 1}", false},
      {"{}", false},
      {"{a: {type: string, optional: true}}", false},
      {"{a: {type: string, optional: true}, b: {type: string}}", true},
      {"text", true},
  };
  for (const auto& [yaml, required] : cases)
    EXPECT_EQ(is_required_input(schema_yaml(yaml)), required) << yaml;
}

TEST(CheckInputDefaults, MarkersInDefaultsAnywhereBelow) {
  // 64 characters, the length at which an object holding only `file` is taken for a stored file.
  const std::string digest(64, 'd');
  // The walk goes through list items, map values and group members, and adds to the path at each
  // step. In the second case the marker is itself inside a list, hence `default[0]` at the end. A
  // default beside a `$ref` is checked as well.
  const std::pair<std::string, std::string> cases[] = {
      {"{type: file, default: {file: " + digest + "}}",
       "inputs.x.default: an object holding only `file` in this shape is reserved for ZU's own values"},
      {"{type: list, items: {type: string, default: [{missing: true}]}}",
       "inputs.x[].default[0]: an object holding only `missing` in this shape is reserved for ZU's own values"},
      {"{type: map, values: {type: string, default: {pending: 1}}}",
       "inputs.x{}.default: an object holding only `pending` in this shape is reserved for ZU's own values"},
      {"{style: {color: {type: string, default: {collection: []}}}}",
       "inputs.x.style.color.default: an object holding only `collection` in this shape is reserved for ZU's own values"},
      {"{$ref: 'a.yaml#/x', default: {failed: boom}}",
       "inputs.x.default: an object holding only `failed` in this shape is reserved for ZU's own values"},
  };
  for (const auto& [yaml, message] : cases) {
    auto r = check_input_defaults(schema_yaml(yaml), "inputs.x");
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().message, message);
  }
  // `x` does not have the shape of a digest, so this is an ordinary object and may be a default.
  EXPECT_TRUE(check_input_defaults(schema_yaml("{type: string, default: {file: x}}"), "inputs.x"));
  // A declaration that is not a mapping has no default to check and passes; refusing it is left to
  // compilation.
  EXPECT_TRUE(check_input_defaults(schema_yaml("3"), "inputs.x"));
  // A reference's own members below are not walked.
  EXPECT_TRUE(check_input_defaults(
      schema_yaml("{$ref: 'a#/x', items: {type: string, default: {missing: true}}}"), "inputs.x"));
}

TEST(InputSchemaHelpers, KeywordsUnknownsKindAndTheEmptySchemas) {
  EXPECT_EQ(keyword_schema_name("exclusive_minimum"), "exclusiveMinimum");
  EXPECT_EQ(keyword_schema_name("unique_items"), "uniqueItems");
  // Only the snake_case spelling is a keyword, so a name already written in the JSON Schema style
  // is not accepted in a declaration.
  EXPECT_FALSE(keyword_schema_name("minLength"));
  // The members that steer compilation, such as `kind`, `glob` and `optional`, are known although
  // they have no JSON Schema name. The unknown ones come back in the order written, `zeta` before
  // `alpha`, so the sorted order seen in messages is made later.
  EXPECT_EQ(collect_unknown_keywords(schema_yaml(
                "{type: string, zeta: 1, kind: x, glob: 1, items: 2, values: 3, optional: 4, alpha: 5}")),
            (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(file_kind_member(schema_yaml("{kind: image}")), JsonValue("image"));
  // The member is returned with its own type, which is how a kind of 3 ends up as a number in the
  // compiled schema.
  EXPECT_EQ(file_kind_member(schema_yaml("{kind: 3}")), JsonValue(3));
  EXPECT_EQ(file_kind_member(schema_yaml("{type: file}")), JsonValue("file"));
  EXPECT_EQ(compact_json(empty_items_schema()), "{}");
  // The address is the same on each call and differs between the two functions, so a caller may
  // tell the two schemas apart by address.
  EXPECT_EQ(&empty_items_schema(), &empty_items_schema());
  EXPECT_NE(&empty_items_schema(), &empty_member_schema());
}

}  // namespace
}  // namespace zu::core
