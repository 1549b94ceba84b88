// Each kind's own members as the log writes them after the envelope: order, optional members, nulls
// and dollar amounts.

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "runtime/events/run_event.hpp"

namespace zu::runtime {
namespace {

using core::JsonObject;
using core::JsonValue;

// Builds events of each kind by hand and compares the JSON members written for them with the exact
// expected text. Comparing compact text rather than parsed objects makes the order of members part
// of the check, along with the difference between a member that is null and one that is left out.
// Two small helpers supply the nested objects and a filled node declaration. A second test goes
// through the kinds by number and checks that names and kinds map to each other, and how many
// kinds are terminal.
JsonObject object(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  JsonObject o;
  for (const auto& [k, v] : members) o.emplace(k, v);
  return o;
}

// The judges member stays unset here, so it appears as null in the expected text wherever this
// declaration is used unchanged.
NodeDeclaration declaration() {
  NodeDeclaration d;
  d.uses = "zu/image.resize";
  d.reads = {"a.png"};
  // The ports are shared and const: copies of an event point at the same object, so moving the
  // parts out of one copy cannot alter the ports seen through another.
  d.ports = std::make_shared<const JsonValue>(object({{"inputs", JsonValue(JsonObject())}}));
  d.bindings = {Binding{"prep", "image", "image", SourceKind::output}};
  d.needs = {"prep"};
  return d;
}

TEST(RunEventMembers, EachKindWritesItsMembersInItsOrder) {
  struct Case {
    RunEvent event;
    std::string members;
  };
  events::NodeStarted started{"hero#2", "hero", "hero", {1, 2}, std::nullopt, declaration(),
                              {{"image.generate", "gpt-image-1@openai"}}, object({{"n", object({{"value", 3}})}})};
  // A copy with three members turned round: the ports pointer is null, and identity and judges are
  // set. Together with started, each of the three is seen once as null and once with a value.
  events::NodeStarted no_ports = started;
  no_ports.declaration.ports = nullptr;
  no_ports.identity = std::string(64, 'd');
  no_ports.declaration.judges = "hero#1";

  // Amounts are held in millionths of a dollar: 1'500'000 is written as 1.5 and 250 as 0.00025. A
  // charge of -5 comes out as 0, but a low estimate of -250'000 stays -0.25. Unset values take one
  // of two forms: ceiling_usd, cost_usd, identity and a failed node's code are written as null,
  // while name, repeat, the call of a reservation and the reason of a settlement are left out, as
  // is a false stand_in. A skipped node gets a null error when it has neither a reason nor
  // blocked; with blocked set, error appears only if given.
  const std::vector<Case> cases = {
      {events::CancelRequested{"signal"}, R"({"source":"signal"})"},
      {events::ScopesUpdated{JsonValue(core::JsonList{}), JsonValue(JsonObject()), JsonValue(core::JsonList{}),
                             JsonValue()},
       R"({"scopes":[],"node_interface_bindings":{},"instances":[],"pending":null})"},
      {events::RunStarted{.workflow = "hero",
                          .created_at = "2025-03-04T05:06:07.089Z",
                          .charged = {-5},
                          .estimate_low = {-250'000},
                          .estimate_high = {2'000'000}},
       R"({"workflow":"hero","created_at":"2025-03-04T05:06:07.089Z","resumed":false,"ceiling_usd":null,)"
       R"("charged_usd":0,"estimate":{"low_usd":-0.25,"high_usd":2}})"},
      {events::RunStarted{.workflow = "hero",
                          .name = "best",
                          .created_at = "t",
                          .resumed = true,
                          .ceiling = core::Usd{1'500'000},
                          .charged = {250},
                          .stand_in = true,
                          .repeat = JsonValue(object({{"live", false}}))},
       R"({"workflow":"hero","name":"best","created_at":"t","resumed":true,"ceiling_usd":1.5,)"
       R"("charged_usd":0.00025,"estimate":{"low_usd":0,"high_usd":0},"stand_in":true,"repeat":{"live":false}})"},
      {events::PhasePlanned{2, 7, {3'000'000}}, R"({"phase":2,"steps":7,"high_usd":3})"},
      {started,
       R"({"id":"hero#2","path":"hero","step":"hero","take":[1,2],"identity":null,"uses":"zu/image.resize",)"
       R"("ports":{"inputs":{}},"bindings":[{"source":"prep","source_port":"image","target_port":"image",)"
       R"("source_kind":"output"}],"needs":["prep"],"judges":null,"reads":["a.png"],)"
       R"("routes":{"image.generate":"gpt-image-1@openai"},"with":{"n":{"value":3}}})"},
      {no_ports,
       R"({"id":"hero#2","path":"hero","step":"hero","take":[1,2],"identity":")" + std::string(64, 'd') +
           R"(","uses":"zu/image.resize","ports":null,"bindings":[{"source":"prep","source_port":"image",)"
           R"("target_port":"image","source_kind":"output"}],"needs":["prep"],"judges":"hero#1",)"
           R"("reads":["a.png"],"routes":{"image.generate":"gpt-image-1@openai"},"with":{"n":{"value":3}}})"},
      {events::NodeFinished{"hero#1", "hero", true, object({{"image", object({{"none", true}})}}), JsonObject(), 12},
       R"({"id":"hero#1","path":"hero","cache":"hit","outputs":{"image":{"none":true}},"facts":{},"duration_ms":12})"},
      {events::NodeFailed{"hero#1", "hero", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"({"id":"hero#1","path":"hero","error":null,"code":null})"},
      {events::NodeFailed{"hero#1", "hero", "boom", "node_failed", object({{"n", 1}}), 9, declaration()},
       R"({"id":"hero#1","path":"hero","error":"boom","code":"node_failed","facts":{"n":1},"duration_ms":9,)"
       R"("uses":"zu/image.resize","reads":["a.png"],"ports":{"inputs":{}},"bindings":[{"source":"prep",)"
       R"("source_port":"image","target_port":"image","source_kind":"output"}],"needs":["prep"],"judges":null})"},
      {events::NodeSkipped{"a", "a", std::nullopt, false, std::nullopt},
       R"({"id":"a","path":"a","error":null})"},
      {events::NodeSkipped{"a", "a", "upstream failed", true, std::nullopt},
       R"({"id":"a","path":"a","reason":"upstream failed","blocked":true})"},
      {events::NodeSkipped{"a", "a", std::nullopt, true, "why"}, R"({"id":"a","path":"a","blocked":true,"error":"why"})"},
      {events::NodeRetry{"a", 3, "again"}, R"({"id":"a","attempt":3,"error":"again"})"},
      {events::Call{"a", "image.generate", "m@p", std::string(64, 'c'), false, std::nullopt, false},
       R"({"id":"a","capability":"image.generate","route":"m@p","call":")" + std::string(64, 'c') +
           R"(","cached":false,"cost_usd":null})"},
      {events::Call{"a", "image.generate", "m@p", "k", true, core::Usd{40'000}, true},
       R"({"id":"a","capability":"image.generate","route":"m@p","call":"k","cached":true,"cost_usd":0.04,"stand_in":true})"},
      {events::CallWaiting{"a", "c", "r", "k"}, R"({"id":"a","capability":"c","route":"r","call":"k"})"},
      {events::CallAdmitted{"a", "c", "r", "k"}, R"({"id":"a","capability":"c","route":"r","call":"k"})"},
      {events::BudgetReserved{"a", {500'000}, std::nullopt}, R"({"node_id":"a","amount_usd":0.5})"},
      {events::BudgetReserved{"a", {500'000}, "k"}, R"({"node_id":"a","amount_usd":0.5,"call":"k"})"},
      {events::BudgetSettled{"a", {-1}, false}, R"({"node_id":"a","charged_usd":0,"reported":false})"},
      {events::BudgetSettled{"a", {290'000}, true, "bad base64"},
       R"({"node_id":"a","charged_usd":0.29,"reported":true,"reason":"bad base64"})"},
      {events::BudgetRefused{"a", {2'000'000}, {1'000'000}, std::nullopt},
       R"({"node_id":"a","needed_usd":2,"remaining_usd":1,"ceiling_usd":null})"},
      {events::Problem{"steps.a", "bad"}, R"({"where":"steps.a","message":"bad"})"},
      {events::RunFinished{false, true, "cancelled", {1'500'000}, {"a failed"}, JsonObject()},
       R"({"ok":false,"incomplete":true,"stopped":"cancelled","charged_usd":1.5,"failed":["a failed"],"outputs":{}})"},
      {events::RunFinished{true, false, std::nullopt, {2'000'000}, {}, JsonObject()},
       R"({"ok":true,"incomplete":false,"stopped":null,"charged_usd":2,"failed":[],"outputs":{}})"},
      {events::RunCancelled{"cli", {0}}, R"({"reason":"cli","charged_usd":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(run_event_kind_name(run_event_kind(c.event))));
    EXPECT_EQ(core::compact_json(JsonValue(run_event_members(c.event))), c.members);
    // An event handed over gives the same members, its parts moved rather than copied.
    RunEvent handed = c.event;
    // The move is made from a copy because the case itself is const, and handed is not used again
    // afterwards.
    EXPECT_EQ(core::compact_json(JsonValue(run_event_members(std::move(handed)))), c.members);
  }
}

TEST(RunEventKinds, NamesFollowTheFixedOrderAndOnlyTwoAreTerminal) {
  // Two names are spelled out because the loop below would accept any set of names that reads
  // back. These words stand in the event member of the written records, so changing one changes
  // the log's format.
  EXPECT_EQ(run_event_kind_name(RunEventKind::cancel_requested), "cancel_requested");
  EXPECT_EQ(run_event_kind_name(RunEventKind::run_cancelled), "run_cancelled");
  std::size_t terminal = 0;
  // Counts on the kinds being numbered from 0 without gaps. Reading each name back also shows that
  // no two kinds share a name, since a name can give back only one kind.
  for (std::size_t i = 0; i < kRunEventKindCount; ++i) {
    auto kind = static_cast<RunEventKind>(i);
    EXPECT_EQ(run_event_kind_from_name(run_event_kind_name(kind)), kind);
    // A bool adds 0 or 1, so the sum is the number of terminal kinds, and marking a third kind as
    // terminal breaks the check below.
    terminal += is_terminal(kind);
  }
  EXPECT_EQ(terminal, 2u);
  EXPECT_TRUE(is_terminal(RunEventKind::run_finished));
  // A single capital letter is enough for a miss, and an unknown name gives no kind at all rather
  // than a near match.
  EXPECT_EQ(run_event_kind_from_name("run_Finished"), std::nullopt);
}

}  // namespace
}  // namespace zu::runtime
