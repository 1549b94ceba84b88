// The carried schema of the event log against the records the log writes, and the records it refuses.

#include <gtest/gtest.h>

#include "core/documents/document_validation.hpp"
#include "core/documents/schema_cell.hpp"
#include "core/jsonschema/json_schema.hpp"
#include "core/json/json.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/events/event_values.hpp"

namespace zu::runtime {
namespace {

using core::JsonObject;
using core::JsonValue;

// Checks the event log's schema from both sides: events appended to a real EventLog must give
// records that pass, and hand-written JSON records of a wrong shape must be refused. The sink here
// keeps each write in memory, and the first test parses the newest one after an append, which
// works only while that write holds the whole record. The last test leaves the log aside: it takes
// two properties and the definitions out of the embedded schema, compiles them as a small schema
// of their own and runs short cases against it.
class MemorySink : public EventSink {
 public:
  std::error_code write_all(std::string_view bytes) override {
    lines.emplace_back(bytes);
    return {};
  }
  std::error_code flush() override { return {}; }
  std::error_code set_length(std::uint64_t) override { return {}; }
  std::vector<std::string> lines;
};

// The accepted and the refused records both go through this one call, so they are judged by the
// same rules.
core::Result<void> check(const JsonValue& record) {
  return core::validate_document(core::DocumentKind::RunEvents, record, "events.jsonl line");
}

TEST(RunEventsSchema, EveryKindAsTheLogWritesItPasses) {
  auto sink = std::make_unique<MemorySink>();
  // The raw pointer is taken before the sink moves into the log, because sink is null afterwards.
  // The log owns the object from then on, so lines may be used only while log is alive.
  MemorySink* lines = sink.get();
  EventLog log(std::move(sink), 0, "0123456789abcdef", std::string(64, 'a'));
  const std::string digest(64, 'd');
  core::Collection coll;
  coll.entries.push_back({"front", core::Value(core::FileRef{digest, "image/png", "f.png", "k", std::nullopt, {}, 3})});
  // These values go into node_started, node_finished and run_finished alike, so each of the three
  // must accept a collection holding a file, a plain number and a missing value.
  std::vector<std::pair<std::string, core::Value>> values = {{"image", core::Value(coll)}, {"n", core::Value(1.0)},
                                                             {"gone", core::Value::missing()}};
  NodeDeclaration declaration{"zu/image.resize", {"a"}, std::make_shared<const JsonValue>(JsonObject()),
                              {Binding{"prep", "image", "image", SourceKind::fact}}, {"prep"}, std::nullopt};
  Scope group{.id = "scope:grp#1", .parent = std::nullopt, .kind = "group", .path = "grp", .step = "grp",
              .take = {1}, .title = "Group", .source = std::nullopt, .ports = {},
              .input_bindings = {Binding{"a", "image", "image", SourceKind::output}},
              .output_bindings = {}, .nodes = {"a"}, .pending = {"b['x']"}};
  group.ports.outputs = {"image"};
  const JsonValue scopes(core::JsonList{scope_to_value(group)});
  // Keyed by node id, with a list of binding objects under each id. The refusals below break this
  // shape by putting a bare number in the list.
  JsonObject bindings_object;
  bindings_object.emplace("a", JsonValue(core::JsonList{binding_to_value(Binding{"scope:grp#1", "image", "image",
                                                                                  SourceKind::scope_input})}));
  const JsonValue bindings(std::move(bindings_object));
  // Kinds with optional members appear both filled and bare: node_failed comes with a declaration
  // and then with no optional value at all, scopes_updated with entries and then with empty lists.
  // The low estimate below zero must pass too. The list is kept by hand, so a new kind or optional
  // member is covered only once an event for it is added here.
  const std::vector<RunEvent> events = {
      events::CancelRequested{"cli"},
      events::ScopesUpdated{scopes, bindings, *core::parse_json(R"([{"id":"a","step":"a","take":[1],"key":null}])"),
                            *core::parse_json(R"([{"path":"b['x']","step":"b","max":3,"phase":2,"high_usd":0.5,)"
                                              R"("waiting_on":["a"]}])")},
      events::ScopesUpdated{*core::parse_json("[]"), JsonValue(JsonObject()), *core::parse_json("[]"),
                            *core::parse_json("[]")},
      events::RunStarted{.workflow = "hero", .name = "best-1", .created_at = "2025-03-04T05:06:07.089Z",
                         .ceiling = core::Usd{5'000'000}, .estimate_low = {-1}, .stand_in = true,
                         .repeat = *core::parse_json(R"({"workflow":"hero","max_usd":2,"live":true})")},
      events::PhasePlanned{1, 3, {10}},
      events::NodeStarted{"hero#1", "hero", "hero", {1}, digest, declaration, {{"image.generate", "m@p"}},
                          encoded_value_map(values)},
      events::NodeFinished{"hero#1", "hero", true, encoded_value_map(values), JsonObject(), 5},
      events::NodeFailed{"hero#1", "hero", "boom", std::nullopt, JsonObject(), 2, declaration},
      events::NodeFailed{"hero#1", "hero", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      events::NodeSkipped{"a", "a", "why", true, std::nullopt},
      events::NodeSkipped{"a", "a", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, declaration},
      events::NodeRetry{"a", 2, "again"},
      events::Call{"a", "image.generate", "m@p", digest, false, std::nullopt, true},
      events::CallWaiting{"a", "c", "r", digest},
      events::CallAdmitted{"a", "c", "r", digest},
      events::BudgetReserved{"a", {1}, digest},
      events::BudgetSettled{"a", {1}, true},
      events::BudgetSettled{"a", {1}, true, "the picture is 512x512, not 1024x1024"},
      events::BudgetRefused{"a", {2}, {1}, std::nullopt},
      events::Problem{"w", "m"},
      events::RunFinished{false, true, "budget", {3}, {"x"}, encoded_value_map(values)},
      events::RunCancelled{"cli", {0}},
  };
  for (const RunEvent& e : events) {
    SCOPED_TRACE(std::string(run_event_kind_name(run_event_kind(e))));
    ASSERT_TRUE(append_run_event(log, e).has_value());
    auto parsed = core::parse_json(lines->lines.back());
    ASSERT_TRUE(parsed.has_value());
    auto checked = check(*parsed);
    // The message is read only when the check fails, since gtest evaluates the streamed part on
    // failure alone; a successful result has no error to ask for.
    EXPECT_TRUE(checked.has_value()) << checked.error().message;
  }
}

TEST(RunEventsSchema, RefusesRecordsTheLogNeverWrites) {
  // The shared start of each record, with the same invocation id and plan as the log above. It is
  // left open, so a case adds its own members and the closing brace.
  const std::string head = R"({"kind":"zu-run-events-v1","invocation_id":"0123456789abcdef","plan":")" +
                           std::string(64, 'a') + R"(","offset_ms":0,)";
  // Among the faults are unknown members at the top, in a file and in an instance, a negative
  // charge, an empty take, and instances placed on node_retry. The node_failed case carries uses
  // alone, while the log writes a declaration's members together. Only the refusal is asserted,
  // not its cause, so a new case should differ from a valid record in a single point.
  const std::vector<std::string> bad = {
      head + R"("event":"node_retry","id":"a","attempt":1,"error":"e","extra":1})",
      head + R"("event":"node_retry","id":"a","attempt":1,"error":"e","started_at":"2025-03-04T05:06:07.089Z"})",
      head + R"("event":"run_started","workflow":"w","created_at":"2025-03-04T05:06:07.089Z","resumed":false,)"
             R"("ceiling_usd":null,"charged_usd":0,"estimate":{"low_usd":0,"high_usd":0}})",
      head + R"("event":"node_failed","id":"a","path":"a","error":null,"code":null,"uses":"x"})",
      head + R"("event":"node_finished","id":"a","path":"a","cache":"hit","facts":{},"duration_ms":1,)"
             R"("outputs":{"o":{"file":{"digest":")" + std::string(64, 'd') + R"(","kind":"k","name":"n","size":1,"x":1}}}})",
      head + R"("event":"node_finished","id":"a","path":"a","cache":"maybe","facts":{},"duration_ms":1,"outputs":{}})",
      head + R"("event":"budget_settled","node_id":"a","charged_usd":-1,"reported":true})",
      head + R"("event":"node_skipped","id":"a","path":"a"})",
      head + R"("event":"run_exploded"})",
      head + R"("event":"scopes_updated","scopes":[],"node_interface_bindings":{},)"
             R"("instances":[{"id":"a","step":"a","take":[1],"key":null,"phase":1}]})",
      head + R"("event":"scopes_updated","scopes":[],"node_interface_bindings":{},)"
             R"("instances":[{"id":"a","step":"a","take":[],"key":null}]})",
      head + R"("event":"scopes_updated","scopes":[],"node_interface_bindings":{},)"
             R"("pending":[{"path":"b","step":"b","max":3,"phase":2,"high_usd":0}]})",
      head + R"("event":"scopes_updated","scopes":[],"node_interface_bindings":{"a":[1]}})",
      head + R"("event":"scopes_updated","scopes":[{"id":"s"}],"node_interface_bindings":{}})",
      head + R"("event":"scopes_updated","scopes":[]})",
      head + R"("event":"node_retry","id":"a","attempt":1,"error":"e","instances":[]})",
  };
  for (const std::string& text : bad) {
    auto parsed = core::parse_json(text);
    // A case must be valid JSON, so that a typing slip in the text fails here instead of counting
    // as a refusal.
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_FALSE(check(*parsed).has_value()) << text;
  }
}

// The viewer composes its check of recorded expansions from the carried text: the whole `$defs`
// with the `instances` and `pending` properties. The composed schema must compile on its own, pass
// an event without either member and refuse a wrong shape.
TEST(RunEventsSchema, ExpansionPropertiesComposeWithTheirDefinitions) {
  auto carried = core::parse_json(core::embedded_schema_text(core::SchemaKind::RunEvents));
  ASSERT_TRUE(carried.has_value());
  const JsonValue* defs = carried->find("$defs");
  const JsonValue* properties = carried->find("properties");
  ASSERT_NE(defs, nullptr);
  ASSERT_NE(properties, nullptr);
  ASSERT_NE(properties->find("instances"), nullptr);
  ASSERT_NE(properties->find("pending"), nullptr);
  JsonObject members;
  // The definitions stay at the root under $defs, because a reference such as #/$defs/name is
  // resolved from the root of the schema being compiled and would find nothing under another key.
  members.emplace("$defs", *defs);
  members.emplace("type", JsonValue("object"));
  JsonObject composed_properties;
  composed_properties.emplace("instances", *properties->find("instances"));
  composed_properties.emplace("pending", *properties->find("pending"));
  // With no required list and no additionalProperties, both members are optional and other members
  // are let through. That is why the first case below, which has only event and scopes, must pass.
  members.emplace("properties", JsonValue(std::move(composed_properties)));
  auto schema = core::JsonSchema::compile(JsonValue(std::move(members)));
  ASSERT_TRUE(schema.has_value()) << schema.error().message;

  // Refused values sit close to accepted ones: take 2 passes and 0 fails, high_usd 0 passes and -1
  // fails, an empty waiting_on passes and one with a repeated name fails.
  const struct {
    const char* event;
    bool valid;
  } cases[] = {
      {R"({"event":"scopes_updated","scopes":[]})", true},
      {R"({"instances":[{"id":"a#2","step":"a","take":[2],"key":"k"}],)"
       R"("pending":[{"path":"b","step":"b","max":1,"phase":1,"high_usd":0,"waiting_on":[]}]})", true},
      {R"({"instances":[{"id":"a","step":"","take":[1],"key":null}]})", false},
      {R"({"instances":[{"id":"a","step":"a","take":[0],"key":null}]})", false},
      {R"({"pending":[{"path":"b","step":"b","max":1,"phase":1,"high_usd":-1,"waiting_on":[]}]})", false},
      {R"({"pending":[{"path":"b","step":"b","max":1,"phase":1,"high_usd":0,"waiting_on":["x","x"]}]})", false},
      {R"({"pending":{}})", false},
  };
  for (const auto& c : cases) {
    auto value = core::parse_json(c.event);
    ASSERT_TRUE(value.has_value()) << c.event;
    EXPECT_EQ(schema->is_valid(*value), c.valid) << c.event;
  }
}

}  // namespace
}  // namespace zu::runtime
