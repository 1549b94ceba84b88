/*
 * Pins the JSON text of a run request and the reading of a run result. The writer test fills a
 * RunParams, turns it into a value and compares its compact text byte for byte, so member order
 * counts. The reader tests parse text with the shared json helper, pass the value to
 * read_run_result and compare either the exact error message or the members that were read.
 */
#include <gtest/gtest.h>

#include "runtime/protocol/run_request.hpp"
#include "runtime/protocol/run_result.hpp"
#include "support.hpp"

namespace zu::runtime {
namespace {

using test::json;

// Cases differ in the digest alone; the empty optional is the key, which is absent from the
// written text.
FileRef ref(std::string digest) { return FileRef{std::move(digest), "image", 1, "a.png", std::nullopt, "p", {}}; }

// Empty members are still written: the instance key and timeout_s as null, resources as an empty
// object.
TEST(RunRequestWriter, WritesEveryMemberAlwaysInOrder) {
  RunParams p;
  p.run_id = "r1";
  p.instance = {"draw#1", "draw", "draw", std::nullopt, {1, 2}};
  p.type = "t@1";
  p.body = ModuleBody{"nodes/a.py", "draw"};
  // "z" comes before "a" on purpose: a writer that sorted its members would fail the comparison.
  p.params = json(R"({"z": null, "a": 2.5})").as_object();
  p.param_files.emplace("/z", ref("d1"));
  p.inputs.emplace("one", ref("d2"));
  // The three input shapes are written differently: a bare file object, {"list":[...]} and
  // {"collection":[[key, file]]}.
  p.inputs.emplace("many", StagedList{{ref("d3")}});
  p.inputs.emplace("keyed", StagedCollection{{{"k", ref("d4")}}});
  p.work_dir = "/w";
  p.tools.emplace("blender", std::nullopt);
  p.tools.emplace("ffmpeg", "/usr/bin/ffmpeg");
  p.calls.emplace("image.generate", 2);
  auto v = run_params_to_value(p);
  ASSERT_TRUE(v);
  std::string f = R"({"digest":"D","kind":"image","size":1,"name":"a.png","path":"p","facts":{}})";
  auto file = [&](std::string_view d) {
    std::string s = f;
    // The first capital D in the template is the digest's placeholder, so file("d1") yields
    // {"digest":"d1","kind":"image",...}. The edit is made on a copy because the template serves
    // four files.
    s.replace(s.find('D'), 1, d);
    return s;
  };
  EXPECT_EQ(core::compact_json(*v),
            R"({"run_id":"r1","instance":{"id":"draw#1","path":"draw","step":"draw","key":null,"take":[1,2]},)"
            R"("type":"t@1","body":{"path":"nodes/a.py","attribute":"draw"},"params":{"z":null,"a":2.5},)"
            R"("param_files":{"/z":)" + file("d1") + R"(},"inputs":{"one":)" + file("d2") + R"(,"many":{"list":[)" +
                file("d3") + R"(]},"keyed":{"collection":[["k",)" + file("d4") + R"(]]}},"work_dir":"/w",)"
            R"("resources":{},"tools":{"blender":null,"ffmpeg":"/usr/bin/ffmpeg"},"calls":{"image.generate":2},)"
            R"("timeout_s":null})");
  p.body = BuiltinBody{"zu/image.resize@1"};
  p.timeout_s = 30.0;
  v = run_params_to_value(p);
  EXPECT_EQ(core::compact_json(v->as_object().at("body")), R"({"builtin":"zu/image.resize@1"})");
  // A whole double is written without a fraction, so 30.0 gives 30.
  EXPECT_EQ(core::compact_json(v->as_object().at("timeout_s")), "30");
  // JSON has no infinity, so the writer must fail as a whole instead of writing some substitute.
  p.timeout_s = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(run_params_to_value(p));
}

std::string run_result_outcome(std::string_view text) {
  auto r = read_run_result(json(text));
  return r ? std::string("read") : r.error().message;
}

// One text covers each malformed port output: the reason found inside a shape, such as a null list
// or a three-element pair, is not reported.
constexpr std::string_view kNone = "data did not match any variant of untagged enum PortOutput";

TEST(RunResultReader, ReadsPortShapesWholeAndRefusesTheRest) {
  // Accepted input includes empty port names, repeated collection keys and the positional form,
  // where [{}] leaves facts and marks out. [] fails because outputs is required.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"outputs": {}})", "read"},
      {R"({"outputs": {"a": null}, "facts": null, "marks": null})", "read"},
      {R"({"outputs": {"": {"work_path": "", "kind": null}, "B-2": {"work_path": "/x"}}})", "read"},
      {R"({"outputs": {"a": {"list": []}, "b": {"collection": [["k", {"work_path": "x"}], ["k", {"work_path": "y"}]]}}})",
       "read"},
      {R"({"outputs": {"a": {"file": {"digest": "d", "kind": "k", "size": 1, "name": "n", "path": "p", "facts": {}}}}})",
       "read"},
      {R"({})", "missing field `outputs`"},
      {R"({"outputs": null})", "invalid type: null, expected a map"},
      {R"({"outputs": {}, "note": 1})", "unknown field `note`, expected one of `outputs`, `facts`, `marks`"},
      {R"({"outputs": {}, "facts": []})", "invalid type: sequence, expected a map"},
      {R"({"outputs": {}, "marks": {}})", "invalid type: map, expected a sequence"},
      {R"({"outputs": {}, "marks": [3]})", "invalid type: integer `3`, expected struct Mark"},
      {R"({"outputs": {}, "marks": [{"at": [1]}]})", "invalid length 1, expected an array of length 2"},
      {R"({"outputs": {"a": {"list": null}}})", kNone},
      {R"({"outputs": {"a": {"list": [], "kind": "x"}}})", kNone},
      {R"({"outputs": {"a": {"collection": [["k", {"work_path": "x"}, 3]]}}})", kNone},
      {R"({"outputs": {"a": {"collection": [[1, {"work_path": "x"}]]}}})", kNone},
      {R"({"outputs": {"a": {"work_path": "x", "file": {}}}})", kNone},
      {R"({"outputs": {"a": ["x"]}})", kNone},
      {R"([{}])", "read"},
      {R"([])", "invalid length 0, expected struct RunResult with 3 elements"},
      {R"([{}, null, null, 4])", "invalid length 4, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct RunResult"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(run_result_outcome(text), expected) << text;
}

TEST(RunResultReader, KeepsOrderAndValues) {
  auto r = read_run_result(json(R"({"marks": [{"shape": "point", "at": [0, 1]}], "facts": {"z": 1, "cost_usd": 2},
      "outputs": {"b": {"collection": [["k", {"work_path": "x", "kind": "image"}]]}, "a": null}})"));
  ASSERT_TRUE(r) << r.error().message;
  // "b" stands before "a" in the text, so finding it first shows that ports are not sorted.
  EXPECT_EQ(r->outputs.begin()->first, "b");
  const auto& collection = std::get<OutputCollection>(*r->outputs.at("b")).collection;
  EXPECT_EQ(collection.at(0).first, "k");
  EXPECT_EQ(std::get<WorkOutput>(collection.at(0).second), (WorkOutput{"x", "image"}));
  // A null port stays in the map as an empty optional; at() would throw if the reader had dropped
  // it.
  EXPECT_FALSE(r->outputs.at("a"));
  EXPECT_EQ(r->facts->begin()->first, "z");
  EXPECT_EQ(r->marks->at(0).shape, MarkShape::point);
}

}  // namespace
}  // namespace zu::runtime
