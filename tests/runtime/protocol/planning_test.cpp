/*
 * Checks the messages used to describe node types and to build a workflow document. Most cases
 * start from one valid sample spec and change a single member, so a refusal can be traced to that
 * change. The same spec is then nested inside describe results, where the place of an error
 * decides whether its own message survives. Parameter writers are compared by exact compact JSON.
 */
#include <gtest/gtest.h>

#include "runtime/protocol/planning.hpp"
#include "runtime/protocol/type_spec.hpp"
#include "support.hpp"

namespace zu::runtime {
namespace {

using test::json;

// Built to exercise later checks: inputs are out of alphabetical order, a resource is repeated,
// version is null, and description and view are absent.
constexpr std::string_view kSpec =
    R"({"name": "a.b", "inputs": {"b": "image", "a": "text?"}, "params": {"n": 3}, "outputs": {}, "judge": false,
        "calls": {"image.generate": 0}, "resources": ["x", "x"], "tools": ["blender>=4.2"], "version": null,
        "retry": "service"})";

// Replaces one member of the sample spec (or adds it), or drops it when `value` is empty.
std::string spec_with(std::string_view name, std::string_view value) {
  // Parses a fresh copy for each call, so changes never add up between rows. The text "null" sets
  // a JSON null, which is different from dropping the member.
  core::JsonValue v = json(kSpec);
  if (value.empty())
    v.as_object().erase(std::string(name));
  else
    v.as_object()[std::string(name)] = json(value);
  return core::compact_json(v);
}

// Gives "read" or the refusal, so the tables can compare both kinds of outcome in one column.
std::string spec_outcome(std::string_view text) {
  auto r = type_spec_from_value(json(text));
  return r ? std::string("read") : r.error().message;
}

// Types and presence are judged, not meaning: any text passes as an input type here, but a number
// does not.
TEST(TypeSpecReader, JudgesShapesOnly) {
  // Version may be null but not absent, while description may be either. Retry is a plain variant
  // name or a map with that name as its single key and null as its value; names are matched with
  // their exact case.
  const std::pair<std::string, std::string_view> cases[] = {
      {std::string(kSpec), "read"},
      {spec_with("description", "null"), "read"},
      {spec_with("Name", R"("x")"), "read"},  // an unknown member is skipped, whatever it holds
      {spec_with("version", ""), "missing field `version`"},
      {spec_with("version", "-1"), "invalid value: integer `-1`, expected u64"},
      {spec_with("version", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {spec_with("retry", R"({"engine": null})"), "read"},
      {spec_with("retry", R"("Engine")"), "unknown variant `Engine`, expected `service` or `engine`"},
      {spec_with("retry", R"({"engine": 1})"), "invalid type: integer `1`, expected unit"},
      {spec_with("retry", "{}"), "invalid value: map, expected map with a single key"},
      {spec_with("retry", "null"), "invalid type: null, expected string or map"},
      {spec_with("inputs", R"({"image": 5})"), "invalid type: integer `5`, expected a string"},
      {spec_with("tools", R"("blender")"), "invalid type: string \"blender\", expected a sequence"},
      {spec_with("judge", R"("true")"), "invalid type: string \"true\", expected a boolean"},
      {spec_with("name", ""), "missing field `name`"},
      {R"("spec")", "invalid type: string \"spec\", expected struct TypeSpec"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(spec_outcome(text), expected) << text;
  // A wrong inputs value wins over the missing retry that follows in declaration order.
  core::JsonValue both = json(spec_with("inputs", R"({"image": 5})"));
  // Leaves two faults in one spec, so the message shows which of them the reader meets first.
  both.as_object().erase("retry");
  EXPECT_EQ(spec_outcome(core::compact_json(both)), "invalid type: integer `5`, expected a string");
}

TEST(TypeSpecReader, KeepsMapOrderAndRepeatsAndTakesThePositionalForm) {
  core::TypeSpec spec = *type_spec_from_value(json(kSpec));
  // Document order is kept; sorted keys would have put "a" first.
  EXPECT_EQ(spec.inputs.begin()->first, "b");
  // The two equal resources both stay, so duplicates are not merged on reading.
  EXPECT_EQ(spec.resources.size(), 2u);
  EXPECT_FALSE(spec.version);
  EXPECT_FALSE(spec.description);
  EXPECT_EQ(spec.params.at("n"), core::JsonValue(3));
  // The twelve elements follow declaration order. View at index 9 and version at index 10 have
  // distinct values, so a shift by one position would be noticed.
  auto positional = type_spec_from_value(json(R"(["a", null, {}, {}, {}, true, {}, [], [], "v", 4, "engine"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->version, 4u);
  EXPECT_EQ(positional->retry, core::RetryMode::Engine);
  EXPECT_EQ(positional->view, "v");
  // The length reported is the index of the first required element not given, as optional ones are
  // passed over. ["a"] stops at index 2, since description at index 1 is optional; nine elements
  // stop at index 10, since view at index 9 is optional. Thirteen elements are one too many.
  const std::pair<std::string_view, std::string_view> lengths[] = {
      {R"(["a"])", "invalid length 2, expected struct TypeSpec with 12 elements"},
      {R"(["a", null, {}, {}, {}, true, {}, [], []])", "invalid length 10, expected struct TypeSpec with 12 elements"},
      {R"(["a", null, {}, {}, {}, true, {}, [], [], null, 1])",
       "invalid length 11, expected struct TypeSpec with 12 elements"},
      {R"(["a", null, {}, {}, {}, true, {}, [], [], null, 1, "engine", 0])",
       "invalid length 13, expected fewer elements in array"},
  };
  for (const auto& [text, expected] : lengths) EXPECT_EQ(spec_outcome(text), expected) << text;
}

TEST(DescribeMessages, ParamsOmitAnAbsentAttribute) {
  // The first target has no attribute and loses the key in the output instead of getting a null.
  DescribeParams params{{{"a.py", std::nullopt}, {"b.py", "node"}}, false};
  EXPECT_EQ(core::compact_json(describe_params_to_value(params)),
            R"({"targets":[{"path":"a.py"},{"path":"b.py","attribute":"node"}],"builtins":false})");
  BuildParams build{"w.py", "make", {}, "/p"};
  // Inserted in the order b, a to show that arguments are written in insertion order, not sorted.
  build.arguments.emplace("b", "1");
  build.arguments.emplace("a", "2");
  EXPECT_EQ(core::compact_json(build_params_to_value(build)),
            R"({"path":"w.py","function":"make","arguments":{"b":"1","a":"2"},"cwd":"/p"})");
}

// A module entry is either described, with types and closure, or failed, with an error. Nothing in
// the JSON names which, so the shape decides.
TEST(DescribeMessages, ModulesAreDescribedOrFailedAndNothingElse) {
  std::string described = R"({"path": "m.py", "types": [{"attribute": "draw", "spec": )" + std::string(kSpec) +
                          R"(}], "closure": []})";
  // Holds a described module, a failed one whose null attribute reads as absent, and a failed one
  // in array form.
  auto ok = read_describe_result(json(R"({"modules": [)" + described +
                                      R"(, {"path": "n.py", "attribute": null, "error": "boom"}, ["o.py", "x", "e"]],
                                          "builtins": []})"));
  ASSERT_TRUE(ok) << ok.error().message;
  // Must hold before the modules are indexed below.
  ASSERT_EQ(ok->modules.size(), 3u);
  EXPECT_EQ(std::get<DescribedModule>(ok->modules[0]).types.at(0).spec.name, "a.b");
  EXPECT_EQ(std::get<FailedModule>(ok->modules[1]), (FailedModule{"n.py", std::nullopt, "boom"}));
  EXPECT_EQ(std::get<FailedModule>(ok->modules[2]).attribute, "x");

  std::string missing_retry = spec_with("retry", "");
  // The same spec without retry gives two messages. Inside a module it only makes the described
  // shape fail to match, so the general text is reported; inside builtins there is a single shape,
  // and the reader's own message about retry comes through. A module with both types and error
  // fits neither shape.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"modules": [{"path": "m", "types": [], "closure": [], "error": "e"}], "builtins": []})",
       "data did not match any variant of untagged enum ModuleDescription"},
      {R"({"modules": [{"path": "m", "types": [{"attribute": "a", "spec": )" + missing_retry +
           R"(}], "closure": []}], "builtins": []})",
       "data did not match any variant of untagged enum ModuleDescription"},
      {R"({"modules": [], "builtins": [{"uses": "zu/x@1", "spec": )" + missing_retry + "}]}",
       "missing field `retry`"},
      {R"({"modules": []})", "missing field `builtins`"},
      {R"([[]])", "invalid length 1, expected struct DescribeResult with 2 elements"},
      {R"([[], []])", "read"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = read_describe_result(json(text));
    EXPECT_EQ(r ? "read" : r.error().message, expected) << text;
  }
}

TEST(BuildMessages, ResultTakesAnyDocument) {
  auto r = read_build_result(json(R"({"document": null, "takes_anchor": "w.py"})"));
  ASSERT_TRUE(r);
  // A null document is accepted as a value, so nothing about the document's content is checked at
  // this level.
  EXPECT_TRUE(r->document.is_null());
  EXPECT_EQ(read_build_result(json(R"({"document": 1})")).error().message, "missing field `takes_anchor`");
  // Unlike a type spec, which skips unknown members, the build result refuses them.
  EXPECT_EQ(read_build_result(json(R"({"document": 1, "takes_anchor": "a", "x": 0})")).error().message,
            "unknown field `x`, expected `document` or `takes_anchor`");
}

}  // namespace
}  // namespace zu::runtime
