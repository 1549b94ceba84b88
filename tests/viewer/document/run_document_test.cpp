/*
 * Checks the run document in its two output forms, a JSON value and text written directly, against
 * each other and against the JSON schema the viewer carries. A filled-in document serves as the
 * common base: the agreement test serializes it both ways, and the refusal test damages a fresh
 * serialization of it once per case. The other tests start from nearly empty structures, to pin
 * which members appear when little is set and what becomes of a number JSON can't hold.
 */
#include "viewer/document/run_document.hpp"

#include <gtest/gtest.h>

#include "core/jsonschema/json_schema.hpp"

namespace zu::viewer {
namespace {

using core::JsonObject;
using core::JsonValue;

// Names come out in the object's own iteration order, so comparing the result checks the order of
// members as well as their presence.
std::vector<std::string> keys(const JsonValue& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

core::JsonSchema carried_schema() {
  auto parsed = core::parse_json(viewer_run_schema_text());
  EXPECT_TRUE(parsed.has_value());
  auto schema = core::JsonSchema::compile(*parsed);
  EXPECT_TRUE(schema.has_value()) << (schema ? "" : schema.error().message);
  return *schema;
}

// Pairs a node with many members set with one holding only its required texts, and an artifact
// that has an address with one that has none, so a single document takes the writers through both
// the set and the unset branches.
RunDocument full_document() {
  RunDocument d;
  JsonObject workflow;
  workflow.emplace("id", "demo");
  workflow.emplace("title", "Demo");
  d.workflow = workflow;
  d.run_name = "night-1";
  d.state = "failed";
  d.charged_usd = 0.25;
  d.elapsed_ms = 3500;
  d.recorded_at = "2025-01-02T03:04:05.006Z";
  d.inputs.emplace("topic", "owls");
  ViewNode n;
  n.id = "draw#2";
  n.path = "draw";
  n.step = "draw";
  n.take = std::vector<std::uint64_t>{2};
  n.key = JsonValue();
  n.title = "Draw";
  n.uses = "zu/image";
  n.state = "waiting";
  n.reads = {"plan#1"};
  n.needs = std::vector<std::string>{"plan#1"};
  n.started_at = "2025-01-02T03:04:05.000Z";
  n.waiting_for = "image@fal";
  n.waiting_since = "2025-01-02T03:04:05.001Z";
  n.waited_ms = 0;
  d.nodes.push_back(n);
  ViewNode bare;
  bare.id = "x";
  bare.path = "x";
  bare.title = "x";
  d.nodes.push_back(bare);
  d.artifacts.push_back({std::string(64, 'a'), "image/png", "a.png", 3, true, "/api/artifacts/" + std::string(64, 'a')});
  d.artifacts.push_back({std::string(64, 'b'), "image/png", "b.png", 4, false, std::nullopt});
  d.pending = core::JsonList{};
  d.warnings = {"An event for another plan was ignored."};
  return d;
}

TEST(RunDocument, BareNodeHoldsExactlyTheAlwaysWrittenMembers) {
  ViewNode n;
  n.id = "a";
  n.path = "a";
  n.title = "a";
  // The step, take, key and waiting members that full_document sets are missing from this list:
  // left unset, they must be omitted, not written as null.
  EXPECT_EQ(keys(serialize_view_node(n)),
            (std::vector<std::string>{"id", "path", "title", "uses", "state", "reads", "with", "outputs", "cache",
                                      "error", "duration_ms", "interrupted"}));
}

TEST(RunDocument, WriterAndValueAgreeAndFitTheCarriedSchema) {
  RunDocument d = full_document();
  JsonValue value = serialize_run_document(d);
  std::string text;
  write_run_document(text, d);
  // The text must match byte for byte, so a change to one writer's member order or number format
  // has to be made in the other too.
  EXPECT_EQ(text, core::compact_json(value));
  EXPECT_EQ(keys(value), (std::vector<std::string>{"kind", "workflow", "run_name", "state", "stand_in",
                                                   "charged_usd", "elapsed_ms", "recorded_at", "estimate", "inputs",
                                                   "outputs", "nodes", "pending", "artifacts", "warnings"}));
  auto errors = carried_schema().validate(value);
  EXPECT_TRUE(errors.empty()) << errors.front().message;
  // The second artifact was given no address; its url member must still be there, holding null,
  // since the schema refuses an artifact without one.
  EXPECT_EQ(*value.find("artifacts")->as_list()[1].find("url"), JsonValue());
}

TEST(RunDocument, SchemaRefusesWhatTheFormForbids) {
  core::JsonSchema schema = carried_schema();
  struct Case {
    const char* what;
    std::function<void(JsonValue&)> edit;
  } cases[] = {
      {"extra top-level member", [](JsonValue& v) { v.as_object().emplace("extra", 1); }},
      {"workflow without id", [](JsonValue& v) { v.as_object()["workflow"] = JsonObject{}; }},
      {"time without milliseconds",
       [](JsonValue& v) { v.as_object()["recorded_at"] = "2025-01-02T03:04:05Z"; }},
      {"take of zero",
       [](JsonValue& v) { v.as_object()["nodes"].as_list()[0].as_object()["take"] = core::JsonList{0}; }},
      {"negative charge", [](JsonValue& v) { v.as_object()["charged_usd"] = -1; }},
      {"artifact missing url",
       [](JsonValue& v) { v.as_object()["artifacts"].as_list()[0].as_object().erase("url"); }},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy that the test above shows to be valid, so a refusal can only
    // come from that one edit.
    JsonValue value = serialize_run_document(full_document());
    c.edit(value);
    EXPECT_FALSE(schema.is_valid(value)) << c.what;
  }
}

// JSON has no infinity, so both forms must fall back to null.
TEST(RunDocument, NonFiniteChargeIsNull) {
  RunDocument d;
  d.charged_usd = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*serialize_run_document(d).find("charged_usd"), JsonValue());
  std::string text;
  write_run_document(text, d);
  EXPECT_NE(text.find("\"charged_usd\":null"), std::string::npos);
}

}  // namespace
}  // namespace zu::viewer
