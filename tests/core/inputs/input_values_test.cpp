// Defaults, the validation report, input paths and flag names, and the equality of input values.

#include <gtest/gtest.h>

#include "core/inputs/input_validation.hpp"
#include "core/inputs/input_values.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using testing::schema_of;
using testing::Y;

// The compact form keeps insertion order, so the expected texts also pin where a filled member
// lands, not just its value.
std::string filled(std::string_view schema, std::string_view value) {
  return compact_json(apply_input_defaults(Y(schema), Y(value)));
}

TEST(SchemaTypeIs, TextOrListMember) {
  EXPECT_TRUE(schema_type_is(Y("{type: object}"), "object"));
  EXPECT_TRUE(schema_type_is(Y("{type: [object, 'null']}"), "object"));
  EXPECT_FALSE(schema_type_is(Y("{type: [array]}"), "object"));
  // The type is not inferred from other keywords: items alone does not make a schema an array.
  EXPECT_FALSE(schema_type_is(Y("{items: {}}"), "array"));
  EXPECT_FALSE(schema_type_is(Y("[object]"), "object"));
  EXPECT_FALSE(schema_type_is(Y("{type: 3}"), "object"));
}

TEST(ApplyInputDefaults, FillsAbsentMembersInSchemaOrder) {
  // The members differ in what happens when they are absent. The entry style has no default, but
  // its type allows an object and color has one, so it is built as {"color":"red"}. The entry
  // strict stays out, since its required size has no default and a built object would fail the
  // check. The entries req and list stay out too.
  const std::string_view schema = R"({type: object, properties: {
      a: {type: integer, default: 1},
      opt: {type: [string, 'null'], default: null},
      req: {type: string},
      style: {type: [object, 'null'], properties: {color: {type: string, default: red}}},
      strict: {type: object, properties: {size: {type: string}}, required: [size]},
      list: {type: array, items: {type: object, properties: {w: {default: 2}}}}}})";
  // The undeclared z is kept and stays first, as filled members are appended. A default of null
  // counts as a default, so opt appears.
  EXPECT_EQ(filled(schema, "{z: 9}"), R"({"z":9,"a":1,"opt":null,"style":{"color":"red"}})");
  // A null that was given is a value, not a gap: style is neither replaced nor filled, and keeps
  // its place.
  EXPECT_EQ(filled(schema, "{style: null, a: 5}"), R"({"style":null,"a":5,"opt":null})");
  // Defaults reach into the items of a list that is present: {} gains w as 2, while the given 3
  // stays.
  EXPECT_EQ(filled(schema, "{list: [{}, {w: 3}]}"), R"({"list":[{"w":2},{"w":3}],"a":1,"opt":null,"style":{"color":"red"}})");
  EXPECT_EQ(filled("{properties: {a: {default: 1}}}", "{}"), "{}");  // no type: nothing filled
  EXPECT_EQ(filled(schema, "[1]"), "[1]");

  // The same rules hold for the variant that works on Value instead of JsonValue, so an empty
  // object gives the same three members.
  Value v = apply_value_input_defaults(Y(schema), Value(ValueObject{}));
  EXPECT_EQ(value_display(v), "{'a': 1, 'opt': None, 'style': {'color': 'red'}}");
}

TEST(InputValidationText, SortedCappedAndJoined) {
  EXPECT_FALSE(input_validation_text(schema_of("{n: {type: integer}}"), input_value_from_json(Y("{n: 2}"))));
  // Twelve failing inputs: only the first eight after sorting by name.
  std::string decl = "{", values = "{";
  // Names run from l down to a, so the checker meets them in the reverse of the expected order.
  // Capping before sorting would leave e to l; the expected text has a to h.
  for (char c = 'l'; c >= 'a'; --c) {
    decl += std::string(1, c) + ": {type: integer}, ";
    values += std::string(1, c) + ": x, ";
  }
  decl += "}";
  values += "}";
  const auto text = input_validation_text(schema_of(decl), input_value_from_json(Y(values)));
  // The text is optional and absent when nothing fails, so this must stop the test before the
  // dereference below.
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "inputs.a: 'x' is not of type 'integer'; inputs.b: 'x' is not of type 'integer'; inputs.c: 'x' is not of "
            "type 'integer'; inputs.d: 'x' is not of type 'integer'; inputs.e: 'x' is not of type 'integer'; "
            "inputs.f: 'x' is not of type 'integer'; inputs.g: 'x' is not of type 'integer'; inputs.h: 'x' is not "
            "of type 'integer'");
  const auto root = input_validation_text(Y("{type: object}"), Value("x"));
  // Comparing the optional itself needs no prior assertion, as an empty one is simply unequal to
  // the text.
  EXPECT_EQ(root, "inputs: 'x' is not of type 'object'");
}

TEST(InputValidationText, RootFailuresFirstThenPathsIndicesBeforeNames) {
  const JsonValue schema = schema_of("{size: {type: string}, tags: {type: list, items: {type: string}}, t: {type: integer}}");
  // The checker would report tags before t and the two root failures last, following the schema.
  // Sorting by path moves the root to the front and t ahead of tags, while the two root failures
  // keep the order the checker gave them.
  const auto text =
      input_validation_text(schema, input_value_from_json(Y("{extra: 1, t: x, tags: [a, 1, b, 2]}")));
  EXPECT_EQ(text,
            "inputs: Additional properties are not allowed ('extra' was unexpected); inputs: 'size' is a required "
            "property; inputs.t: 'x' is not of type 'integer'; inputs.tags[1]: 1 is not of type 'string'; "
            "inputs.tags[3]: 2 is not of type 'string'");
}

TEST(FormatInputPath, NamesAndIndices) {
  EXPECT_EQ(format_input_path({}), "inputs");
  EXPECT_EQ(format_input_path({std::string("style"), std::string("color")}), "inputs.style.color");
  // A path element is either a name or an index, and the explicit std::size_t selects the index
  // form, which prints in brackets without a dot.
  EXPECT_EQ(format_input_path({std::string("images"), std::size_t{2}}), "inputs.images[2]");
}

TEST(InputFlagName, UnderscoresBecomeDashes) {
  EXPECT_EQ(input_flag_name("max_size"), "--max-size");
  EXPECT_EQ(input_flag_name("a_b_c"), "--a-b-c");
  EXPECT_EQ(input_flag_name("abc"), "--abc");
}

TEST(InputValuesEqual, ByKind) {
  FileRef f;
  f.name = "a.png";
  // Both sides of the file row carry the same name and digest, so the row shows that equal content
  // does not make files equal.
  f.digest = std::string(64, 'a');
  const Value file(f);
  // Numbers compare by value, so 1 equals 1.0 and negative zero equals 0, but true is not 1 and
  // NaN differs from itself. Lists compare by position and objects regardless of member order. Two
  // missing values are equal, whereas two failures with the same message are not.
  const struct {
    Value a, b;
    bool equal;
  } cases[] = {
      {nullptr, nullptr, true},
      {true, true, true},
      {true, 1, false},
      {1, 1.0, true},
      {Value::exact_number(-0.0), 0, true},
      {Value(std::nan("")), Value(std::nan("")), false},
      {"a", "a", true},
      {"a", "b", false},
      {input_value_from_json(Y("[1, [2]]")), input_value_from_json(Y("[1.0, [2]]")), true},
      {input_value_from_json(Y("[1]")), input_value_from_json(Y("[1, 2]")), false},
      {input_value_from_json(Y("{a: 1, b: 2}")), input_value_from_json(Y("{b: 2, a: 1}")), true},
      {input_value_from_json(Y("{a: 1}")), input_value_from_json(Y("{a: 1, b: 2}")), false},
      {Value::missing(), Value::missing(), true},
      {file, file, false},
      {Value::failed("x"), Value::failed("x"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(input_values_equal(c.a, c.b), c.equal) << value_display(c.a) << " vs " << value_display(c.b);
}

TEST(InputValueFromJson, KeepsNegativeZeroAndOrder) {
  JsonObject o;
  // Inserting b before a makes any sorting of the members visible below.
  o.insert_or_assign("b", JsonValue::float_unchecked(-0.0));
  o.insert_or_assign("a", Y("[1, x]"));
  const Value v = input_value_from_json(JsonValue(std::move(o)));
  ASSERT_TRUE(v.is_object());
  // The sign bit has to be read directly: -0.0 == 0 holds, and value_display prints 0 for both, so
  // neither comparison would notice a lost sign.
  EXPECT_TRUE(std::signbit(v.find("b")->as_number()));
  EXPECT_EQ(v.as_object().begin()->first, "b");
  EXPECT_EQ(value_display(v), "{'b': 0, 'a': [1, 'x']}");
}

}  // namespace
}  // namespace zu::core
