// The carried schema of the event log against the records the log writes, and the records it refuses.

#include <gtest/gtest.h>

#include "core/documents/document_validation.hpp"
#include "core/json/json.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/events/event_values.hpp"

namespace zu::runtime {
namespace {

using core::JsonObject;
using core::JsonValue;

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

core::Result<void> check(const JsonValue& record) {
  return core::validate_document(core::DocumentKind::RunEvents, record, "events.jsonl line");
}

TEST(RunEventsSchema, EveryKindAsTheLogWritesItPasses) {
  auto sink = std::make_unique<MemorySink>();
  MemorySink* lines = sink.get();
  EventLog log(std::move(sink), 0, "0123456789abcdef", std::string(64, 'a'));
  const std::string digest(64, 'd');
  core::Collection coll;
  coll.entries.push_back({"front", core::Value(core::FileRef{digest, "image/png", "f.png", "k", std::nullopt, {}, 3})});
  std::vector<std::pair<std::string, core::Value>> values = {{"image", core::Value(coll)}, {"n", core::Value(1.0)},
                                                             {"gone", core::Value::missing()}};
  NodeDeclaration declaration{"zu/image.resize", {"a"}, JsonValue(JsonObject()),
                              {Binding{"prep", "image", "image", SourceKind::fact}}, {"prep"}, std::nullopt};
  const std::vector<RunEvent> events = {
      events::CancelRequested{"cli"},
      events::ScopesUpdated{*core::parse_json("[]"), JsonValue(JsonObject()),
                            *core::parse_json(R"([{"id":"a","step":"a","take":[1],"key":null}])"), *core::parse_json("[]")},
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
    EXPECT_TRUE(checked.has_value()) << checked.error().message;
  }
}

TEST(RunEventsSchema, RefusesRecordsTheLogNeverWrites) {
  const std::string head = R"({"kind":"zu-run-events-v1","invocation_id":"0123456789abcdef","plan":")" +
                           std::string(64, 'a') + R"(","offset_ms":0,)";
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
  };
  for (const std::string& text : bad) {
    auto parsed = core::parse_json(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_FALSE(check(*parsed).has_value()) << text;
  }
}

}  // namespace
}  // namespace zu::runtime
