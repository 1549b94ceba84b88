/*
 * Checks the readers for requests a running node makes and the writer for a capability's result.
 * The small readers are wrapped to one common signature, so a single table can run them all and
 * compare either "read" or the exact refusal. The file-put reader is tested apart, because its
 * object mixes its own members with those of one of several sources, and errors in the two groups
 * are worded differently.
 */
#include <gtest/gtest.h>

#include <functional>

#include "runtime/protocol/file_put.hpp"
#include "runtime/protocol/node_requests.hpp"
#include "support.hpp"

namespace zu::runtime {
namespace {

using core::JsonValue;
using test::json;

using Reader = std::function<std::string(JsonValue)>;

// Hides the differing result types behind one signature that gives a string. The function is
// captured by copy, so the returned wrapper does not depend on the argument's lifetime.
template <typename F>
Reader reader(F f) {
  return [f](JsonValue v) {
    auto r = f(std::move(v));
    return r ? std::string("read") : r.error().message;
  };
}

TEST(NodeRequestReaders, TakeObjectsAndArraysOfTheirMembers) {
  // Named variables, because the table below stores pointers to them and they must outlive its
  // loop.
  Reader capability = reader(capability_params_from_value);
  Reader fact = reader(fact_params_from_value);
  Reader annotate = reader(annotate_params_from_value);
  Reader progress = reader(progress_params_from_value);
  Reader render = reader(prompt_render_params_from_value);
  // Shared rules across the structs: an object with a surplus member is refused, an array must
  // fill the required positions, and extra elements are refused. A fact's value may be null but
  // not absent. The fraction of progress is optional, so ["r", "t"] reads, yet "half" is still
  // refused as the wrong type.
  const std::tuple<Reader*, std::string_view, std::string_view> cases[] = {
      {&capability, R"({"run_id": "r", "capability": "image.generate", "request": {}})", "read"},
      {&capability, R"({"run_id": "r", "capability": "c", "request": {}, "model": "x"})",
       "unknown field `model`, expected one of `run_id`, `capability`, `request`"},
      {&capability, R"({"run_id": "r", "capability": "c", "request": []})", "invalid type: sequence, expected a map"},
      {&capability, R"(["r", "c"])", "invalid length 2, expected struct CapabilityParams with 3 elements"},
      {&fact, R"({"run_id": "r", "name": "n", "value": null})", "read"},
      {&fact, R"({"run_id": "r", "name": "n"})", "missing field `value`"},
      {&fact, R"(["r", "n", {}])", "read"},
      {&fact, R"(["r", "n", {}, 4])", "invalid length 4, expected fewer elements in array"},
      {&annotate, R"({"run_id": "r", "mark": {"shape": "box"}})", "read"},
      {&annotate, R"({"run_id": "r", "mark": []})", "invalid type: sequence, expected struct Mark"},
      {&annotate, R"(["r"])", "invalid length 1, expected struct AnnotateParams with 2 elements"},
      {&progress, R"(["r", "t"])", "read"},
      {&progress, R"(["r", "t", null])", "read"},
      {&progress, R"(["r", "t", 0.5, 1])", "invalid length 4, expected fewer elements in array"},
      {&progress, R"({"run_id": "r", "text": "t", "fraction": "half"})",
       "invalid type: string \"half\", expected f64"},
      {&progress, R"({"run_id": 3, "text": "t"})", "invalid type: integer `3`, expected a string"},
      {&render, R"({"run_id": "r", "path": "a.md", "variables": {"x": 1}})", "read"},
      {&render, R"({"run_id": "r", "path": "a.md"})", "missing field `variables`"},
      {&render, R"("r")", "invalid type: string \"r\", expected struct PromptRenderParams"},
  };
  for (const auto& [read, text, expected] : cases) EXPECT_EQ((*read)(json(text)), expected) << text;
  // A whole number in the JSON is accepted where a float is expected.
  EXPECT_EQ(progress_params_from_value(json(R"(["r", "t", 1])"))->fraction, 1.0);
}

TEST(CapabilityResultWriter, WritesDollarsOrNull) {
  // Cost is held in millionths of a dollar, so 1'500'000 is written as 1.5.
  CapabilityResult result{"k", true, core::Usd{1'500'000}, {}, json(R"({"b": 1, "a": 2})")};
  result.files.emplace("image", FileRef{"d", "image/png", 3, "a.png", std::nullopt, "p", {}});
  // The file's absent member, set between its name and path, leaves no key behind, while empty
  // facts are written as {}.
  EXPECT_EQ(core::compact_json(capability_result_to_value(result)),
            R"({"key":"k","cached":true,"cost_usd":1.5,"files":{"image":{"digest":"d","kind":"image/png","size":3,)"
            R"("name":"a.png","path":"p","facts":{}}},"data":{"b":1,"a":2}})");
  // A whole amount is written as 2, without a decimal part.
  result.cost = core::Usd{2'000'000};
  EXPECT_EQ(core::compact_json(capability_result_to_value(result).as_object().at("cost_usd")), "2");
  // An unknown cost stays in the object as null, so it can be told from a cost of zero.
  result.cost.reset();
  EXPECT_TRUE(capability_result_to_value(result).as_object().at("cost_usd").is_null());
}

// The source has no wrapper of its own: base64, json or work_path sits directly beside run_id,
// kind and name, in whatever order.
TEST(FilePutReader, ReadsOneSourceBesideItsOwnMembers) {
  auto base64 = file_put_params_from_value(json(R"({"base64": "aGk=", "run_id": "r", "kind": null, "name": ""})"));
  ASSERT_TRUE(base64);
  // A null kind becomes absent, while an empty name is kept as an empty string.
  EXPECT_EQ(*base64, (FilePutParams{"r", Base64Source{"aGk="}, std::nullopt, ""}));
  // A json member holding null is a source whose document is null, not an absent source.
  auto null_json = file_put_params_from_value(json(R"({"run_id": "r", "json": null})"));
  EXPECT_EQ(std::get<JsonSource>(null_json->source).json, JsonValue());
  auto work = file_put_params_from_value(json(R"({"run_id": "r", "work_path": "out/a.png", "kind": "image"})"));
  EXPECT_EQ(std::get<WorkPathSource>(work->source).work_path, "out/a.png");

  // One message covers no source, two sources, an unknown member and a source of the wrong type,
  // because each simply fits none of the alternatives.
  constexpr std::string_view none = "data did not match any variant of untagged enum FilePutSource";
  // The request's own members are judged before the source, and a wrong type is reported before an
  // absent member: {"json": 1, "name": []} complains about name although run_id is absent too. No
  // array form is accepted here.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"run_id": 1, "json": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"run_id": "r", "kind": 5, "json": 1})", "invalid type: integer `5`, expected a string"},
      {R"({"json": 1, "name": []})", "invalid type: sequence, expected a string"},
      {R"({"json": 1})", "missing field `run_id`"},
      {R"({"run_id": "r"})", none},
      {R"({"run_id": "r", "json": 1, "note": 2})", none},
      {R"({"run_id": "r", "work_path": "a", "base64": ""})", none},
      {R"({"run_id": "r", "work_path": 3})", none},
      {R"(["r", null, "aGk="])", "invalid type: sequence, expected struct FilePutParams"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = file_put_params_from_value(json(text));
    EXPECT_EQ(r ? "read" : r.error().message, expected) << text;
  }
}

}  // namespace
}  // namespace zu::runtime
