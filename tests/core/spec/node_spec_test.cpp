/*
 * Checks how build_node_spec turns a node type's declaration into a spec or refuses it with an
 * exact message. Tests write the declaration as JSON; declaration fills a TypeSpec from it,
 * refusal reduces the outcome of a build to one string, and tests of accepted input read the
 * members of the spec itself. Messages are compared whole, so a change in wording, or in the order
 * of the checks where two would apply, shows up here. The last test covers param_maximum, which
 * reads a limit back out of a finished spec.
 */
#include "core/spec/node_spec.hpp"

#include <gtest/gtest.h>

namespace zu::core {
namespace {

// A declaration from a JSON object with the members a test needs.
TypeSpec declaration(std::string_view json) {
  const auto parsed = parse_json(json);
  EXPECT_TRUE(parsed) << json;
  // These defaults pass the checks on their own, so a case needs to state only the members it is
  // about. Messages that carry the type name start with image.resize for the same reason.
  TypeSpec d;
  d.name = "image.resize";
  d.version = 1;
  // Text that does not parse has already been recorded as a failure; the defaults are returned so
  // that the test can go on.
  if (!parsed) return d;
  if (const auto* v = parsed->find("name")) d.name = v->as_text();
  if (const auto* v = parsed->find("inputs"))
    for (const auto& [k, t] : v->as_object()) d.inputs.insert_or_assign(k, t.as_text());
  if (const auto* v = parsed->find("outputs"))
    for (const auto& [k, t] : v->as_object()) d.outputs.insert_or_assign(k, t.as_text());
  // Params and calls go over as raw JSON, so that wrong types such as "size": true reach the check
  // under test. Ports, resources and tools are converted to text one by one.
  if (const auto* v = parsed->find("params")) d.params = v->as_object();
  if (const auto* v = parsed->find("calls")) d.calls = v->as_object();
  if (const auto* v = parsed->find("resources"))
    for (const auto& r : v->as_list()) d.resources.push_back(r.as_text());
  if (const auto* v = parsed->find("tools"))
    for (const auto& t : v->as_list()) d.tools.push_back(t.as_text());
  return d;
}

// The text (accepted) stands for success, so a case wrongly let through fails with a readable
// difference and no error is read from a result that has none.
std::string refusal(std::string_view json, std::optional<std::string_view> capability = std::nullopt) {
  const auto spec = build_node_spec(declaration(json), capability);
  if (spec) return "(accepted)";
  return spec.error();
}

TEST(NodeSpec, TypeNames) {
  // A name is one word or several joined by dots; digits and underscores are fine after a word's
  // first letter, as in b_2.
  for (std::string_view good : {"image.resize", "a.b_2.c", "select"})
    EXPECT_TRUE(build_node_spec(declaration(R"({"name": ")" + std::string(good) + "\"}"), {})) << good;
  // In turn: a capital, an empty last word, an empty middle word, a word that starts with a digit,
  // a hyphen, and no word at all.
  for (std::string_view bad : {"Image", "image.", "image..resize", "2d.rotate", "image-resize", ""})
    EXPECT_EQ(refusal(R"({"name": ")" + std::string(bad) + "\"}"),
              "node type name '" + std::string(bad) + "' must be lower_snake words joined by .");
}

TEST(NodeSpec, Refusals) {
  struct Case {
    std::string_view json, message;
  };
  // Messages about a malformed port text or an unknown port kind have no type name in front, as
  // they come unchanged from the port parser. In the calls cases the order of checks decides the
  // wording: 0.5 is below 1 and is told so, while 1.5 passes that check and is refused as not
  // whole. A named setting must first be an integer with a minimum of at least 1; only then is its
  // maximum asked for, which a missing one and the text "8" both fail.
  const Case cases[] = {
      {R"({"inputs": {"Image": "image"}})", "image.resize: input name 'Image' must be a lower_snake word"},
      {R"({"inputs": {"image": "img"}})",
       "port kind 'img' is not one of [annotations, audio, file, image, json, model, text, video]"},
      {R"({"params": {"Size": {}}})", "image.resize: param name 'Size' must be a lower_snake word"},
      {R"({"params": {"size": true}})", "image.resize: param 'size' is not a JSON Schema object"},
      {R"({"params": {"size": [1]}})", "image.resize: param 'size' is not a JSON Schema object"},
      {R"({"params": {"size": {"x-zu-template": "yes"}}})",
       "image.resize: param 'size' has a x-zu-template that is not true or false"},
      {R"({"params": {"size": {"x-zu-template": true, "x-zu-optional": 1}}})",
       "image.resize: param 'size' has a x-zu-optional that is not true or false"},
      {R"({"outputs": {"out": "image["}})", "port 'image[' is not kind, kind[], kind{} with an optional ?"},
      {R"({"inputs": {"color": "text", "image": "image", "mask": "image?"},
          "params": {"image": {}, "color": {}}})",
       "image.resize: [color, image] declared as both input and param"},
      {R"({"calls": {"image.generate": 0}})", "image.resize: calls['image.generate'] must be at least 1"},
      {R"({"calls": {"image.generate": -1}})", "image.resize: calls['image.generate'] must be at least 1"},
      {R"({"calls": {"image.generate": 0.5}})", "image.resize: calls['image.generate'] must be at least 1"},
      {R"({"calls": {"image.generate": 1.5}})", "image.resize: calls['image.generate'] must be a whole number"},
      {R"({"calls": {"image.generate": true}})",
       "image.resize: calls['image.generate'] is neither a number of at least 1 nor the name of an integer setting"},
      {R"({"calls": {"image.generate": null}})",
       "image.resize: calls['image.generate'] is neither a number of at least 1 nor the name of an integer setting"},
      {R"({"params": {"count": {"type": "integer", "minimum": 1}}, "calls": {"image.generate": "count"}})",
       "image.resize: calls['image.generate'] needs 'count' to set a maximum"},
      {R"({"params": {"count": {"type": "integer", "minimum": 0, "maximum": 8}}, "calls": {"image.generate": "count"}})",
       "image.resize: calls['image.generate'] names 'count', which is not an integer setting with a minimum of at least 1"},
      {R"({"params": {"count": {"type": "number", "minimum": 1, "maximum": 8}}, "calls": {"image.generate": "count"}})",
       "image.resize: calls['image.generate'] names 'count', which is not an integer setting with a minimum of at least 1"},
      {R"({"params": {"count": {"type": "integer", "maximum": 8}}, "calls": {"image.generate": "count"}})",
       "image.resize: calls['image.generate'] names 'count', which is not an integer setting with a minimum of at least 1"},
      {R"({"calls": {"image.generate": "count"}})",
       "image.resize: calls['image.generate'] names 'count', which is not an integer setting with a minimum of at least 1"},
      {R"({"params": {"count": {"type": "integer", "minimum": 1, "maximum": "8"}}, "calls": {"image.generate": "count"}})",
       "image.resize: calls['image.generate'] needs 'count' to set a maximum"},
      {R"({"resources": ["assets/logo.png", "/etc/x"]})",
       "image.resize: resource '/etc/x' is not a POSIX path relative to the project root with no empty, . or .. segment"},
      {R"({"resources": ["a/../b"]})",
       "image.resize: resource 'a/../b' is not a POSIX path relative to the project root with no empty, . or .. segment"},
      {R"({"resources": ["a\\b"]})",
       "image.resize: resource 'a\\\\b' is not a POSIX path relative to the project root with no empty, . or .. segment"},
      {R"({"resources": ["a/"]})",
       "image.resize: resource 'a/' is not a POSIX path relative to the project root with no empty, . or .. segment"},
      {R"({"resources": ["a//b"]})",
       "image.resize: resource 'a//b' is not a POSIX path relative to the project root with no empty, . or .. segment"},
      {R"({"resources": ["./a"]})",
       "image.resize: resource './a' is not a POSIX path relative to the project root with no empty, . or .. segment"},
      {R"({"resources": [""]})",
       "image.resize: resource '' is not a POSIX path relative to the project root with no empty, . or .. segment"},
      {R"({"tools": ["Blender"]})",
       "image.resize: tool 'Blender' is not a name of a-z, 0-9, _ and - with an optional version bound such as >=4.2"},
      {R"({"tools": ["-x"]})",
       "image.resize: tool '-x' is not a name of a-z, 0-9, _ and - with an optional version bound such as >=4.2"},
      {R"({"tools": ["blender 4.2"]})",
       "image.resize: tool 'blender 4.2' is not a name of a-z, 0-9, _ and - with an optional version bound such as >=4.2"},
      {R"({"tools": [""]})",
       "image.resize: tool '' is not a name of a-z, 0-9, _ and - with an optional version bound such as >=4.2"},
      // The checks run in order: a bad output port is met before a bad call count.
      {R"({"outputs": {"Out": "image"}, "calls": {"x": 0}})",
       "image.resize: output name 'Out' must be a lower_snake word"},
  };
  // The backslash case holds a single backslash once the JSON is parsed; its message shows two
  // because the path is quoted with escapes. The JSON is printed on failure because several cases
  // share one message.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.json), c.message) << c.json;
}

TEST(NodeSpec, CallCounts) {
  struct Case {
    std::string_view value;
    CallCount expected;
  };
  // 2.0 counts as the whole number 2. 10000000000 does not fit the 32-bit count and is held at the
  // largest value, 4294967295, without wrapping round. A text is kept as a reference to the
  // setting of that name and is not resolved to its maximum of 8.
  const Case cases[] = {
      {"2", CallCount::of(2)},
      {"2.0", CallCount::of(2)},
      {"10000000000", CallCount::of(4294967295u)},
      {R"("count")", CallCount::by_param("count")},
  };
  for (const auto& c : cases) {
    // count is declared in each case, though only the last one names it, with the type, minimum
    // and maximum that a named setting needs.
    const std::string json = R"({"params": {"count": {"type": "integer", "minimum": 1, "maximum": 8}},
                                 "calls": {"image.generate": )" + std::string(c.value) + "}}";
    const auto spec = build_node_spec(declaration(json), {});
    // Stops the test on a refusal, since the lines below read the spec.
    ASSERT_TRUE(spec) << spec.error();
    ASSERT_EQ(spec->calls.size(), 1u);
    EXPECT_EQ(spec->calls.at("image.generate"), c.expected) << c.value;
  }
}

TEST(NodeSpec, CapabilityTypeMakesItsOwnOneCall) {
  // One call of image.generate is fine for an ordinary type. Built as that capability itself, the
  // same declaration is refused, so the capability argument alone decides between the two results
  // below.
  const std::string_view json = R"({"calls": {"image.generate": 1}})";
  EXPECT_EQ(refusal(json, "image.generate"), "image.resize: a capability type is its own one call");
  EXPECT_EQ(refusal(json), "(accepted)");
  // With no calls declared, the capability is accepted and stored in the spec.
  const auto spec = build_node_spec(declaration("{}"), "image.generate");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->capability, "image.generate");
}

TEST(NodeSpec, KeepsWhatWasDeclared) {
  // Holds forms that are easy to refuse by mistake: .cache begins with a dot but is not the
  // segment . or .., and a version bound may have blanks around its operator, whereas blender 4.2
  // has no operator and is refused above.
  const auto d = declaration(R"({"inputs": {"image": "image", "mask": "image?"},
      "params": {"width": {"type": "integer", "x-zu-optional": true}, "prompt": {"x-zu-template": true, "type": "string"}},
      "outputs": {"image": "image/png"},
      "resources": ["assets/logo.png", ".cache/x"],
      "tools": ["blender", "blender>=4.2", "blender >= 4.2", "ffmpeg!=6"]})");
  const auto spec = build_node_spec(d, {});
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->name, "image.resize");
  EXPECT_EQ(spec->version, 1u);
  EXPECT_EQ(spec->inputs.begin()->first, "image");
  // The ? ends up as the optional flag, and the kind is left without it.
  EXPECT_EQ(spec->inputs.at("mask"), (PortType{"image", true, PortShape::Single}));
  EXPECT_EQ(spec->outputs.at("image").kind, "image/png");
  // width comes before prompt because it was declared first, not by alphabet. The same goes for
  // the members inside a schema, where x-zu-template stays ahead of type.
  EXPECT_EQ(spec->params.begin()->first, "width");
  EXPECT_EQ(compact_json(spec->params.at("prompt")), R"({"x-zu-template":true,"type":"string"})");
  // Both lists are kept as written: blender >= 4.2 keeps its blanks, and the three entries for one
  // tool are not merged.
  EXPECT_EQ(spec->resources, d.resources);
  EXPECT_EQ(spec->tools, d.tools);
  EXPECT_FALSE(spec->capability);
}

TEST(NodeSpec, ParamMaximum) {
  struct Case {
    std::string_view schema;
    std::uint32_t expected;
  };
  // 0 means that there is no usable maximum, be it missing, a text or negative. Fractions are cut,
  // not rounded, so 8.9 gives 8, and 1e12 is held at 4294967295, the largest 32-bit value.
  const Case cases[] = {
      {R"({"maximum": 8})", 8},         {R"({"maximum": 8.9})", 8}, {R"({"maximum": -3})", 0},
      {R"({"maximum": "8"})", 0},       {R"({})", 0},               {R"({"maximum": 1e12})", 4294967295u},
      {R"({"maximum": 4294967295})", 4294967295u},
  };
  for (const auto& c : cases) {
    // A text as maximum is accepted here, because the limit is demanded only of a setting that a
    // call count names.
    const auto spec = build_node_spec(declaration(R"({"params": {"count": )" + std::string(c.schema) + "}}"), {});
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_EQ(param_maximum(*spec, "count"), c.expected) << c.schema;
    // A param that was not declared gives 0 as well, not an error.
    EXPECT_EQ(param_maximum(*spec, "other"), 0u);
  }
}

}  // namespace
}  // namespace zu::core
