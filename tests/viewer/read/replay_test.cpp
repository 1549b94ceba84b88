/*
 * Checks how a plan and a list of run events become one run document, with its node states,
 * charges, times, waits, outputs, bindings, pending repeats and warnings. Apart from the time text
 * test, the tests build a plan with plan_with and records with event or started, pass both to
 * read_run and check the document it returns. The order of the records in the vector decides which
 * state wins, while offset_ms, counted from the start of the same invocation, decides the times.
 * The tests create no run folder on disk.
 */
#include "viewer/read/replay.hpp"

#include <gtest/gtest.h>

#include "viewer/read/node_events.hpp"
#include "viewer/scopes/scope_checks.hpp"
#include "run_builder.hpp"

namespace zu::viewer {
namespace {

using core::JsonValue;
using testing::event;
using testing::json;
using testing::plan_with;

// The last path component doubles as the expected run name when no start event gives a usable one.
const std::filesystem::path kFolder = "/runs/night-7";

// Returns a reference into the document, so the document must outlive its use; a temporary one
// lasts only to the end of the full expression. An unknown id fails the test but still yields an
// empty node, so the remaining checks can run.
const ViewNode& node(const RunDocument& d, std::string_view id) {
  for (const auto& n : d.nodes)
    if (n.id == id) return n;
  static ViewNode none;
  ADD_FAILURE() << "no node " << id;
  return none;
}

// The extra text is spliced in before the closing brace, so it has to begin with a comma. The
// offset is 0, which makes started_at the base for later offsets of the same invocation.
JsonValue started(std::string_view invocation, std::string_view at, std::string_view extra = "") {
  return event("run_started", "{\"started_at\":\"" + std::string(at) + "\"" + std::string(extra) + "}", invocation, 0);
}

TEST(Replay, NoEventsShowsThePlan) {
  // Five instances go in and three nodes come out: the absent one and the one without an id are
  // dropped. The title of "draw" comes from the step that plan_with defines under that path.
  JsonValue plan = plan_with(
      R"([{"id":"draw","path":"draw","state":"planned"},{"id":"done","state":"done"},
          {"id":"gone","state":"absent"},{"id":"stuck","state":"blocked","reason":"needs a key"},{"path":"no-id"}])",
      R"(,"pending":[{"path":"r","max":2,"phase":2,"high_usd":0.5}],"estimate":{"low_usd":0,"high_usd":1,"ceiling_usd":2})");
  RunDocument d = read_run(kFolder, plan, {}, {});
  EXPECT_EQ(d.state, "planned");
  // With no events these values stay unset rather than zero, so "nothing recorded" can be told
  // from a run that cost nothing.
  EXPECT_FALSE(d.charged_usd);
  EXPECT_FALSE(d.elapsed_ms);
  EXPECT_FALSE(d.recorded_at);
  EXPECT_EQ(d.run_name, "night-7");
  ASSERT_EQ(d.nodes.size(), 3u);
  EXPECT_EQ(node(d, "draw").title, "Draw it");
  EXPECT_EQ(node(d, "draw").state, "pending");
  EXPECT_EQ(node(d, "done").state, "succeeded");
  // The plan alone can mark a node as succeeded, but a start time needs an event.
  EXPECT_FALSE(node(d, "done").started_at);
  EXPECT_EQ(node(d, "stuck").error, "needs a key");
  ASSERT_TRUE(d.pending);
  EXPECT_EQ(d.pending->as_list().size(), 1u);
  EXPECT_EQ(*d.estimate.find("ceiling_usd"), JsonValue(2));
  EXPECT_TRUE(d.warnings.empty());
}

// Plans and runs written before a read of a workflow box's output moved to the interface bindings
// carry it in a step's bindings too; the step keeps its other bindings, so the run can be shown.
TEST(Replay, AStepKeepsNoConnectionToAWorkflowBoxAmongItsBindings) {
  // A binding whose source_kind is scope_output must be filtered out, while the fact binding
  // beside it has to survive unchanged. Both routes are covered: bindings read from the plan and
  // bindings carried by a node_started event.
  const std::string box = R"({"source":"scope:imp#","source_port":"image","target_port":"image","source_kind":"scope_output"})";
  const std::string step = R"({"source":"a#1","source_port":"size","target_port":"width","source_kind":"fact"})";
  JsonValue plan = plan_with(R"([{"id":"a#1"},{"id":"after#1","bindings":[)" + box + "," + step + "]}]");
  const JsonValue kept = json("[" + step + "]");
  EXPECT_EQ(node(read_run(kFolder, plan, {}, {}), "after#1").bindings, kept);
  std::vector<JsonValue> events = {started("inv-1", "2025-01-02T03:04:05Z"),
                                   event("node_started", R"({"id":"after#1","uses":"zu/x@1","reads":[],"ports":null,"needs":[],"judges":null,"bindings":[)" + box + "," + step + "]}")};
  EXPECT_EQ(node(read_run(kFolder, plan, events, {}), "after#1").bindings, kept);
}

TEST(Replay, ChargesStateAndOutputsFollowTheRunEvents) {
  JsonValue plan = plan_with(R"([{"id":"stuck","state":"blocked","reason":"why"}])");
  // The 9 settled before the start is discarded, because run_started sets the charge to its own
  // 0.5. The two later settlements add to it: 0.5 + 0.25 + 0.25 = 1.0.
  std::vector<JsonValue> events = {
      event("budget_settled", R"({"charged_usd":9})"),
      started("inv-1", "2025-01-02T03:04:05Z", R"(,"charged_usd":0.5)"),
      event("budget_settled", R"({"charged_usd":0.25})", "inv-1", 10),
      event("budget_settled", R"({"charged_usd":0.25})", "inv-1", 20),
  };
  RunDocument mid = read_run(kFolder, plan, events, {});
  EXPECT_EQ(mid.state, "unfinished");
  EXPECT_EQ(mid.charged_usd, 1.0);
  // A blocked node stays pending while the run is open, since its fate is not settled until the
  // run ends.
  EXPECT_EQ(node(mid, "stuck").state, "pending");
  // The total in the finishing event replaces the running sum, so 1.0 becomes 0.75 instead of
  // growing to 1.75.
  events.push_back(event("run_finished", R"({"ok":true,"charged_usd":0.75,"outputs":{"x":{"value":1}}})", "inv-1", 30));
  RunDocument done = read_run(kFolder, plan, events, {});
  EXPECT_EQ(done.state, "succeeded");
  EXPECT_EQ(done.charged_usd, 0.75);
  EXPECT_EQ(done.outputs.size(), 1u);
  // Finishing the run turns the blocked node into a skipped one and keeps the plan's reason as its
  // error.
  EXPECT_EQ(node(done, "stuck").state, "skipped");
  EXPECT_EQ(node(done, "stuck").error, "why");
  // A later end event overrides the earlier one entirely: the outputs are emptied, and a charge
  // that is not a number clears the known 0.75 instead of leaving it in place.
  events.push_back(event("run_cancelled", R"({"charged_usd":"n/a"})", "inv-1", 40));
  RunDocument cancelled = read_run(kFolder, plan, events, {});
  EXPECT_EQ(cancelled.state, "cancelled");
  EXPECT_TRUE(cancelled.outputs.empty());
  EXPECT_FALSE(cancelled.charged_usd);
}

TEST(Replay, TimesAcrossInvocations) {
  std::vector<JsonValue> events = {
      started("inv-1", "2025-01-02T03:04:05.000Z"),
      event("call", "{}", "inv-1", 1000),
      event("run_cancelled", "{}", "inv-1", 900),
      started("inv-2", "2025-01-03T00:00:00+01:00"),
      event("problem", "{}", "inv-2", 2500),
      event("problem", R"({"offset_ms":1.5})", "inv-2", 0),
  };
  // The last event carries a float offset: it is not dated.
  events.back().as_object()["offset_ms"] = JsonValue::float_unchecked(1.5);
  RunDocument d = read_run(kFolder, plan_with("[]"), events, {});
  // Each invocation adds its largest offset, not its last: 1000 from inv-1, although 900 follows
  // it, plus 2500 from inv-2. The recorded time comes from the second start, 23:00:00Z after
  // removing the +01:00 shift, plus 2.5 seconds.
  EXPECT_EQ(d.elapsed_ms, 3500u);
  EXPECT_EQ(d.recorded_at, "2025-01-02T23:00:02.500Z");
  // Without a start time the invocation still counts for the elapsed time, but dates nothing.
  std::vector<JsonValue> undated = {event("run_started", "{}", "inv-9", 0), event("call", "{}", "inv-9", 70)};
  RunDocument u = read_run(kFolder, plan_with("[]"), undated, {});
  EXPECT_EQ(u.elapsed_ms, 70u);
  EXPECT_FALSE(u.recorded_at);
}

TEST(Replay, TimeTextStaysInsideFourDigitYears) {
  // Dereferences the parse result directly, so the text passed in must be a valid RFC 3339 time.
  auto at = [](std::string_view text) { return *runtime::parse_rfc3339(text); };
  EXPECT_EQ(time_text(at("9999-12-31T23:59:59.998Z"), 1), "9999-12-31T23:59:59.999Z");
  // One more millisecond would need a five-digit year, so there is no text at all rather than a
  // wrapped or clamped one.
  EXPECT_EQ(time_text(at("9999-12-31T23:59:59.999Z"), 1), std::nullopt);
  // The largest offset must yield no text too, which an addition that wrapped around could miss.
  EXPECT_EQ(time_text(at("2025-01-01T00:00:00Z"), std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

// An unacceptable name in the first start leads to the folder name, not to the name of the second
// start. The folder cases cover a root path without a name, a trailing slash, and a byte that is
// not valid UTF-8, which becomes U+FFFD.
TEST(Replay, RunNameComesOnlyFromTheFirstStart) {
  struct Case {
    std::vector<std::string> names;
    std::filesystem::path folder;
    std::string expected;
  } cases[] = {
      {{"first", "second"}, kFolder, "first"},
      {{"bad name", "second"}, kFolder, "night-7"},
      {{}, "/", "Run"},
      {{}, "/runs/x/", "x"},
      {{}, "/runs/caf\xff", "caf\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::vector<JsonValue> events;
    for (const auto& n : c.names) events.push_back(event("run_started", "{\"name\":\"" + n + "\"}"));
    EXPECT_EQ(read_run(c.folder, plan_with("[]"), events, {}).run_name, c.expected);
  }
}

TEST(Replay, ForeignEventsAreSkippedBeforeDatingWithOneWarningEach) {
  std::vector<JsonValue> events = {started("inv-1", "2025-01-02T03:04:05.000Z")};
  // A thousand records of the foreign kind must still produce a single warning.
  for (int i = 0; i < 1000; ++i) {
    JsonValue e = event("call", "{}", "inv-1", 5000);
    e.as_object()["kind"] = "zu-run-events-v2";
    events.push_back(std::move(e));
  }
  JsonValue other = event("call", "{}", "inv-1", 7000);
  // Differs from the 64 times 'p' that plan_with and event share, so this record belongs to
  // another plan.
  other.as_object()["plan"] = std::string(64, 'q');
  events.push_back(other);
  // The caller already passes in the other-plan warning, so the result must hold it once, ahead of
  // the new one about the kind.
  std::vector<std::string> given = {"An event for another plan was ignored."};
  RunDocument d = read_run(kFolder, plan_with("[]"), events, given);
  EXPECT_EQ(d.warnings, (std::vector<std::string>{std::string(kOtherPlanWarning), std::string(kUnsupportedKindWarning)}));
  // Offsets 5000 and 7000 leave no trace, because skipped records must not lengthen the run.
  EXPECT_EQ(d.elapsed_ms, 0u);
}

TEST(Replay, PlannedPhasesHidePendingRepeats) {
  JsonValue plan = plan_with("[]", R"(,"pending":[{"path":"a","max":1,"phase":2,"high_usd":0},
      {"path":"b","max":1,"phase":3,"high_usd":0},{"path":"c","max":1,"high_usd":0}])");
  // Planning phase 2 removes the entry for phase 2 and also the one that names no phase; only
  // phase 3 is still ahead.
  RunDocument d = read_run(kFolder, plan, {event("phase_planned", R"({"phase":2})")}, {});
  ASSERT_TRUE(d.pending);
  ASSERT_EQ(d.pending->as_list().size(), 1u);
  EXPECT_EQ(*d.pending->as_list()[0].find("path"), JsonValue("b"));
}

TEST(Replay, CallWaitsAndTheirTimes) {
  JsonValue plan = plan_with(R"([{"id":"draw","path":"draw"}])");
  // The route is derived from the call id, so waiting_for shows which call is still held up.
  auto wait = [](std::string_view name, std::string_view call, std::uint64_t offset, std::string_view inv = "inv-1") {
    return event(name, "{\"id\":\"draw\",\"call\":\"" + std::string(call) + "\",\"route\":\"route-" +
                           std::string(call) + "\"}", inv, offset);
  };
  std::vector<JsonValue> base = {started("inv-1", "2025-01-02T03:04:05.000Z"),
                                 event("node_started", R"({"id":"draw"})", "inv-1", 50)};
  {
    // The repeated wait for A at 160 does not restart its clock, so A waited 400 - 100 = 300 ms. B
    // is still open, which keeps the node waiting, since 150.
    auto events = base;
    events.push_back(wait("call_waiting", "A", 100));
    events.push_back(wait("call_waiting", "B", 150));
    events.push_back(wait("call_waiting", "A", 160));
    events.push_back(wait("call_admitted", "A", 400));
    RunDocument d = read_run(kFolder, plan, events, {});
    EXPECT_EQ(node(d, "draw").state, "waiting");
    EXPECT_EQ(node(d, "draw").waiting_for, "route-B");
    EXPECT_EQ(node(d, "draw").waiting_since, "2025-01-02T03:04:05.150Z");
    EXPECT_EQ(node(d, "draw").waited_ms, 300u);
    EXPECT_EQ(node(d, "draw").started_at, "2025-01-02T03:04:05.050Z");
  }
  {
    // Overlapping waits count once: 100 to 400 and 300 to 500 cover 100 to 500, which is 400 ms
    // and not 300 + 200. B's wait is also listed after A's admission despite its smaller offset.
    auto events = base;
    events.push_back(wait("call_waiting", "A", 100));
    events.push_back(wait("call_admitted", "A", 400));
    events.push_back(wait("call_waiting", "B", 300));
    events.push_back(wait("call_admitted", "B", 500));
    RunDocument d = read_run(kFolder, plan, events, {});
    EXPECT_EQ(node(d, "draw").state, "running");
    EXPECT_EQ(node(d, "draw").waited_ms, 400u);
    EXPECT_FALSE(node(d, "draw").waiting_for);
  }
  {
    // A retry drops the open wait, so the later admission finds nothing to close and no waited
    // time is recorded.
    auto events = base;
    events.push_back(wait("call_waiting", "A", 100));
    events.push_back(event("node_retry", R"({"id":"draw"})", "inv-1", 150));
    events.push_back(wait("call_admitted", "A", 400));
    RunDocument d = read_run(kFolder, plan, events, {});
    EXPECT_EQ(node(d, "draw").state, "running");
    EXPECT_FALSE(node(d, "draw").waited_ms);
  }
  {
    // Offsets of two invocations have different bases, so an admission in inv-2 must not be
    // measured against a wait from inv-1.
    auto events = base;
    events.push_back(wait("call_waiting", "A", 100));
    events.push_back(started("inv-2", "2025-01-03T00:00:00.000Z"));
    events.push_back(wait("call_admitted", "A", 400, "inv-2"));
    RunDocument d = read_run(kFolder, plan, events, {});
    EXPECT_EQ(node(d, "draw").state, "running");
    EXPECT_FALSE(node(d, "draw").waited_ms);
  }
  {
    // When the run ends with the node still waiting, the node becomes failed and is marked as
    // interrupted, and its wait is cleared.
    auto events = base;
    events.push_back(wait("call_waiting", "A", 100));
    events.push_back(event("run_finished", R"({"ok":false})", "inv-1", 200));
    RunDocument d = read_run(kFolder, plan, events, {});
    const ViewNode& n = node(d, "draw");
    EXPECT_EQ(n.state, "failed");
    EXPECT_TRUE(n.interrupted);
    EXPECT_EQ(n.error, kInterruptedError);
    EXPECT_FALSE(n.waiting_for);
  }
  {
    // A wait for a node that is not running changes nothing.
    std::vector<JsonValue> events = {wait("call_waiting", "A", 100)};
    RunDocument d = read_run(kFolder, plan, events, {});
    EXPECT_EQ(node(d, "draw").state, "pending");
  }
}

TEST(Replay, NodeEventsMakeAndChangeNodes) {
  // Node "a" has no ports of its own and takes those of its type; "b" has a ports member of the
  // wrong shape.
  JsonValue plan = plan_with(R"([{"id":"a","uses":"t/one"},{"id":"b","uses":"t/one","ports":"bad"}])",
                             R"(,"types":{"t/one":{"ports":{"inputs":{},"outputs":{"image":"image"},"params":{}}}})");
  std::vector<JsonValue> events = {
      started("inv-1", "2025-01-02T03:04:05.000Z"),
      event("node_started", R"({"id":"draw#2","path":"draw","take":[2],"with":{"p":{"value":1}}})", "inv-1", 10),
      event("node_started", R"({"id":"draw#2","path":"draw"})", "inv-1", 20),
      event("node_finished", R"({"id":"draw#2","outputs":{"o":{"value":2}},"cache":"hit","duration_ms":5})", "inv-1", 30),
      event("node_failed", R"({"id":"a","error":"","reason":"the reason"})", "inv-1", 40),
      event("node_skipped", R"({"id":"b","duration_ms":1.5})", "inv-1", 50),
  };
  RunDocument d = read_run(kFolder, plan, events, {});
  ASSERT_EQ(d.nodes.size(), 3u);
  // A node the plan does not list is appended after the planned ones, here at index 2.
  EXPECT_EQ(d.nodes[2].id, "draw#2");
  EXPECT_EQ(d.nodes[2].title, "Draw it");
  EXPECT_EQ(d.nodes[2].state, "succeeded");
  // The second start at offset 20 replaces the first at 10, yet take survives although that second
  // start leaves it out.
  EXPECT_EQ(d.nodes[2].started_at, "2025-01-02T03:04:05.020Z");
  EXPECT_EQ(d.nodes[2].take, (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(d.nodes[2].with.empty()) << "a later start replaces the with-values";
  EXPECT_EQ(d.nodes[2].cache, "hit");
  EXPECT_EQ(d.nodes[2].duration_ms, 5u);
  EXPECT_EQ(node(d, "a").state, "failed");
  // An empty error text counts as missing, so the reason is shown instead.
  EXPECT_EQ(node(d, "a").error, "the reason");
  EXPECT_TRUE(node(d, "a").ports);
  EXPECT_FALSE(node(d, "b").ports) << "a ports member that is not an object does not fall back to the type";
  EXPECT_EQ(node(d, "b").state, "skipped");
  // A fractional duration is dropped, not rounded.
  EXPECT_FALSE(node(d, "b").duration_ms);
  EXPECT_EQ(d.event_node_ids, (std::set<std::string, std::less<>>{"a", "b", "draw#2"}));
}

// Two step paths that sanitize alike: the viewer looks for each one's file in the folder the run gave
// it, the later to finish in the marked one.
TEST(Replay, StepFilesAreLookedForInTheFoldersTheRunGaveThem) {
  JsonValue plan = plan_with("[]");
  // Passes the path as both the step path and, with #1 added, the node id; the bytes matter only
  // through the digest that paths looks up below.
  auto finished = [](std::string_view path, std::string_view bytes) {
    std::string outputs = core::compact_json(testing::file_marker(bytes, "image/png", "i.png"));
    return event("node_finished", R"({"id":")" + std::string(path) + R"(#1","path":")" + std::string(path) +
                                      R"(","outputs":{"image":)" + outputs + "}}");
  };
  RunDocument d =
      read_run(kFolder, plan, {finished("each['a_b']", "one"), finished("each['a b']", "two")}, {});
  auto paths = [&](std::string_view bytes) { return d.artifact_index.at(core::sha256_hex(bytes)).paths; };
  EXPECT_EQ(paths("one"), std::vector<std::string>{"files/each__a_b/image.png"});
  // The second path to finish gets a mark made of "~" and the first 8 hex digits of the SHA-256 of
  // its unsanitized path, which keeps the two folders apart.
  EXPECT_EQ(paths("two"),
            std::vector<std::string>{"files/each__a_b~" + core::sha256_hex("each['a b']").substr(0, 8) +
                                     "/image.png"});
}

TEST(Replay, ScopeUpdatesRecordExpansionAndBindings) {
  JsonValue plan = plan_with(R"([{"id":"a#1","interface_bindings":[]}])");
  // The node bindings object is present but empty, so the update passes the shape check and still
  // removes the binding list the plan gave a#1.
  JsonValue update = event("scopes_updated", R"({"scopes":[],"node_interface_bindings":{},
      "instances":[{"id":"a#1","step":"a","take":[1],"key":null},{"id":"b#1","step":"b","take":[1],"key":"k"}],
      "pending":[{"path":"r","step":"r","max":2,"phase":2,"high_usd":0.5,"waiting_on":[]}]})");
  RunDocument d = read_run(kFolder, plan, {update}, {});
  EXPECT_TRUE(d.warnings.empty()) << d.warnings.front();
  ASSERT_TRUE(d.recorded_instances);
  // Both recorded instances are kept, including b#1, which the plan does not list.
  EXPECT_EQ(d.recorded_instances->size(), 2u);
  EXPECT_EQ(d.recorded_instances_by_id.size(), 2u);
  EXPECT_EQ(d.recorded_pending_by_path.size(), 1u);
  EXPECT_EQ(node(d, "a#1").step, "a");
  EXPECT_EQ(node(d, "a#1").key, JsonValue());
  EXPECT_FALSE(node(d, "a#1").interface_bindings);
  ASSERT_TRUE(d.scopes);
  ASSERT_TRUE(d.pending);
  EXPECT_EQ(d.pending->as_list().size(), 1u);

  // Without node bindings the shape check fails: no scopes and no bindings, with the warning.
  JsonValue bare = event("scopes_updated", R"({"scopes":[]})");
  RunDocument b = read_run(kFolder, plan, {bare}, {});
  EXPECT_FALSE(b.scopes);
  EXPECT_FALSE(node(b, "a#1").interface_bindings);
  EXPECT_EQ(b.warnings,
            std::vector<std::string>{"Scope metadata has an unsupported shape. The run is shown without scope metadata."});

  // A numeric id rejects the recorded instances and gives the expansion warning alone, not the one
  // about scope metadata.
  JsonValue malformed = event("scopes_updated", R"({"scopes":[],"node_interface_bindings":{},"instances":[{"id":1}]})");
  RunDocument m = read_run(kFolder, plan, {malformed}, {});
  EXPECT_FALSE(m.recorded_instances);
  EXPECT_EQ(m.warnings, std::vector<std::string>{std::string(kExpansionShapeWarning)});
}

}  // namespace
}  // namespace zu::viewer
