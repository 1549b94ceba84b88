/*
 * Checks how plan and run JSON becomes the layout's input, from index tables and single node
 * records up to whole inputs and the finished graph. The JSON is parsed from inline text, and node
 * records are flattened to one-line strings, so a whole list is compared at once, order included.
 * Tables are copied into ordered maps before they are compared. The run tests share one fixture
 * whose plan and run overlap only in part, which lets the expected strings show where each node
 * came from.
 */
#include "viewer/layout/prepare_layout.hpp"

#include <gtest/gtest.h>

namespace zu::viewer {
namespace {

using core::JsonValue;

JsonValue parse(std::string_view text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value) << text;
  // After a failed parse the expectation above has already marked the test as failed; a default
  // value lets it go on without dereferencing an empty result.
  return value ? std::move(*value) : JsonValue();
}

// The separator is left out while the result is still empty, so a leading empty text leaves no
// trace: "" and "a" join to "a".
std::string join(const std::vector<std::string>& texts, char sep = ',') {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : std::string(1, sep)) + t;
  return out;
}

// "id [hidden] path=… step=… key=… take=1.2 deps=a,b", leaving out what is absent or empty.
std::string describe(const LayoutNode& n) {
  std::string out = n.id;
  if (!n.drawn) out += " hidden";
  if (n.path) out += " path=" + *n.path;
  if (n.step) out += " step=" + *n.step;
  if (n.key) out += " key=" + *n.key;
  if (!n.take.empty()) {
    out += " take=";
    // A dot goes before each number but the first, so {1, 2} becomes 1.2.
    for (std::size_t i = 0; i < n.take.size(); ++i) out.append(i ? "." : "").append(std::to_string(n.take[i]));
  }
  if (!n.deps.empty()) out += " deps=" + join(n.deps);
  return out;
}

// Keeps the order of the nodes, so comparing the result with a list also checks the order in which
// they were added.
std::vector<std::string> describe(const std::vector<LayoutNode>& nodes) {
  std::vector<std::string> out;
  for (const LayoutNode& n : nodes) out.push_back(describe(n));
  return out;
}

// The std::map gives one fixed key order, whatever order the table iterates in.
template <typename V>
std::map<std::string, V> sorted(const LayoutTable<V>& table) {
  return {table.begin(), table.end()};
}

using Positions = std::map<std::string, std::uint64_t>;

TEST(LayoutIndexes, ReadsStepOrdersPositionsAndOrdinals) {
  const LayoutInput in = layout_indexes(parse(R"({
    "steps": {"a": {"order": 0}, "b": {"order": -1}, "c": {"order": 2.5}, "d": {"order": "3"}, "e": {}, "f": 7},
    "instances": [{"id": "x"}, {"no": 1}, {"id": "y"}, {"id": "x"}, 5, {"id": 3}],
    "pending": [{"path": "p"}, {"step": "s"}, {"path": "q"}, {"path": "p"}]})"));
  // Only the whole, non-negative 0 counts as an order. The values -1, 2.5 and "3", a missing
  // member and a step that is no object each keep the step in the table, but without an order.
  const std::map<std::string, std::optional<std::uint64_t>> orders{
      {"a", 0}, {"b", std::nullopt}, {"c", std::nullopt}, {"d", std::nullopt}, {"e", std::nullopt}, {"f", std::nullopt}};
  EXPECT_EQ(sorted(in.step_orders), orders);
  // Every element counts for a position, also one without a text id; the first position wins.
  EXPECT_EQ(sorted(in.instance_positions), (Positions{{"x", 0}, {"y", 2}}));
  // Ordinals are dense over distinct paths.
  EXPECT_EQ(sorted(in.pending_ordinals), (Positions{{"p", 0}, {"q", 1}}));
  // This function fills only the index tables. Nodes stay empty even though instances were given;
  // plan_layout_input and run_layout_input are the ones that yield them.
  EXPECT_TRUE(in.nodes.empty() && in.scopes.empty() && in.pending.empty() && in.recorded_positions.empty());

  // Here instances is an object instead of a list and pending is absent. That empties the instance
  // table without disturbing the step orders.
  const LayoutInput bare = layout_indexes(parse(R"({"steps": {"a": {"order": 4}}, "instances": {"id": "x"}})"));
  EXPECT_TRUE(bare.instance_positions.empty());
  EXPECT_EQ(sorted(bare.step_orders), (std::map<std::string, std::optional<std::uint64_t>>{{"a", 4}}));
}

TEST(LayoutNodeRecords, TakeMembersAndDependenciesFromEachSource) {
  struct Case {
    const char* instance;
    const char* full;     // layout_node_from_instance, drawn
    const char* minimal;  // layout_node_minimal, drawn
  };
  // In the first row the full record gathers deps in the order reads, needs, judges, waiting_on,
  // bindings. The number 5 is skipped, and a binding counts only with a text source and the kind
  // output or fact, so b3 to b6 add nothing. The minimal record has neither path nor deps. The
  // other rows show that a member of the wrong type reads as absent, and that a take list with a
  // 0, a fraction or a negative number is dropped whole: [1, 0] loses its 1 too.
  const std::vector<Case> cases{
      {R"({"id": "x#", "path": "e['k'].x", "step": "e.x", "key": "k", "take": [1, 2],
           "reads": ["r1", 5, "r2"], "needs": ["n1"], "judges": "j1", "waiting_on": ["w1"],
           "bindings": [{"source": "b1", "source_kind": "output"}, {"source": "b2", "source_kind": "fact"},
                        {"source": "b3", "source_kind": "scope_input"}, {"source": "b4", "source_kind": "scope_output"},
                        {"source_kind": "output"}, {"source": "b5"}, "b6"]})",
       "x# path=e['k'].x step=e.x key=k take=1.2 deps=r1,r2,n1,j1,w1,b1,b2", "x# step=e.x key=k take=1.2"},
      {R"({"id": "y#", "judges": null, "key": null, "take": [1, 0], "reads": "r", "bindings": {}})", "y#", "y#"},
      {R"({"id": "z#", "path": 3, "step": null, "take": [1.5]})", "z#", "z#"},
      {R"({"id": "t#", "take": []})", "t#", "t#"},
      {R"({"id": "u#", "take": [-1]})", "u#", "u#"},
  };
  for (const Case& c : cases) {
    const JsonValue instance = parse(c.instance);
    auto full = layout_node_from_instance(instance, true);
    auto minimal = layout_node_minimal(instance, true);
    ASSERT_TRUE(full && minimal) << c.instance;
    EXPECT_EQ(describe(*full), c.full);
    EXPECT_EQ(describe(*minimal), c.minimal);
  }
  // Without a text id neither reader gives a record, and a list or null in place of the object is
  // refused in the same way.
  for (const char* no_id : {R"({"path": "a"})", R"({"id": 4})", "[]", "null"}) {
    EXPECT_FALSE(layout_node_from_instance(parse(no_id), true)) << no_id;
    EXPECT_FALSE(layout_node_minimal(parse(no_id), true)) << no_id;
  }
  // Whether a node is drawn is the caller's choice, passed as the second argument; the JSON here
  // says nothing about it.
  EXPECT_EQ(describe(*layout_node_from_instance(parse(R"({"id": "h#"})"), false)), "h# hidden");
}

TEST(LayoutNodeRecords, FromARunNode) {
  const std::vector<std::string> reads{"r1"}, needs{"n1", "n2"};
  const std::vector<std::uint64_t> take{2};
  // The view holds only a pointer to this value, so it must stay alive until the node is built.
  // The binding s is a scope_output and does not become a dependency.
  const JsonValue bindings = parse(R"([{"source": "b1", "source_kind": "fact"}, {"source": "s", "source_kind": "scope_output"}])");
  LayoutViewNode view{.id = "v#", .path = "v['a']", .step = "v", .take = take, .key = "a", .reads = reads,
                      .needs = needs, .judges = "j", .bindings = &bindings};
  EXPECT_EQ(describe(layout_node_from_view(view)), "v# path=v['a'] step=v key=a take=2 deps=r1,n1,n2,j,b1");
  // Members not set in the view are absent from the node, not present as empty text: otherwise
  // step= or key= would show up here.
  EXPECT_EQ(describe(layout_node_from_view({.id = "w#", .path = "w#"})), "w# path=w#");
}

TEST(LayoutScopes, OneMalformedScopeDropsThemAll) {
  // Wrong types in take or nodes do not make a scope malformed. The second scope has a text for
  // each, and both read as empty.
  const JsonValue list = parse(R"([
    {"id": "scope:g#", "parent": null, "path": "g", "step": "g", "take": [1], "nodes": ["a#", 1, "b#"],
     "pending": ["p"], "input_bindings": [{"source": "c#", "source_kind": "output"},
                                          {"source": "scope:h#", "source_kind": "scope_input"}]},
    {"id": "scope:h#", "parent": "scope:g#", "path": "g.h", "step": "g.h", "take": "1", "nodes": "a#"}])");
  const auto scopes = layout_scopes(&list);
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes[0].id, "scope:g#");
  EXPECT_EQ(scopes[0].parent, std::nullopt);
  EXPECT_EQ(scopes[0].take, (std::vector<std::uint64_t>{1}));
  // The number between the two ids is skipped, and the ids around it are kept.
  EXPECT_EQ(join(scopes[0].nodes), "a#,b#");
  EXPECT_EQ(join(scopes[0].pending), "p");
  // Only the output binding counts as an input source; the scope_input one, which names another
  // scope, is left out.
  EXPECT_EQ(join(scopes[0].input_sources), "c#");
  EXPECT_EQ(scopes[1].parent, "scope:g#");
  EXPECT_TRUE(scopes[1].take.empty() && scopes[1].nodes.empty());

  // The first three lists each begin with a good scope, so an empty result shows that a bad
  // neighbour discards the good one as well. The last value is an object where a list is needed.
  for (const char* bad : {R"([{"id": "scope:g#", "path": "g", "step": "g"}, {"id": "scope:h#", "path": "h"}])",
                          R"([{"id": "scope:g#", "path": "g", "step": "g"}, {"id": 1, "path": "h", "step": "h"}])",
                          R"([{"id": "scope:g#", "path": "g", "step": "g"}, 7])", R"({"id": "scope:g#"})"}) {
    const JsonValue value = parse(bad);
    EXPECT_TRUE(layout_scopes(&value).empty()) << bad;
  }
  EXPECT_TRUE(layout_scopes(nullptr).empty());
}

TEST(LayoutPending, NeedsATextPath) {
  auto p = layout_pending(parse(R"({"path": "r['?']", "step": "r", "waiting_on": ["a#", 2, "b#"]})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, "r['?']");
  EXPECT_EQ(p->step, "r");
  EXPECT_EQ(join(p->waiting_on), "a#,b#");
  // A step that is not text is dropped, but the record stays; only the path decides whether there
  // is one.
  EXPECT_EQ(layout_pending(parse(R"({"path": "r", "step": 1})"))->step, std::nullopt);
  EXPECT_FALSE(layout_pending(parse(R"({"step": "r"})")));
}

TEST(PlanLayoutInput, DrawsAllButAbsentInstancesAndKeepsTheFirstOfAnId) {
  const LayoutInput in = plan_layout_input(parse(R"({
    "instances": [{"id": "a#", "step": "a", "state": "absent"}, {"id": "b#", "step": "b"},
                  {"id": "c#", "step": "c", "state": 3}, {"id": "b#", "step": "other"}, {"id": "d#", "state": "done"}],
    "pending": [{"path": "p", "waiting_on": ["b#"]}, {"step": "q"}, {"path": "p"}],
    "scopes": [{"id": "scope:g#", "path": "g", "step": "g"}]})"));
  // Just the state "absent" hides a node, so c# with the number 3 as its state is drawn. The
  // second b# is ignored, and its step "other" appears nowhere.
  EXPECT_EQ(describe(in.nodes), (std::vector<std::string>{"a# hidden step=a", "b# step=b", "c# step=c", "d#"}));
  // The ignored duplicate of b# still takes up index 3, which puts d# at 4.
  EXPECT_EQ(sorted(in.recorded_positions), (Positions{{"a#", 0}, {"b#", 1}, {"c#", 2}, {"d#", 4}}));
  EXPECT_EQ(sorted(in.instance_positions), sorted(in.recorded_positions));
  // The entry without a path is dropped while the repeated p is kept, so two entries share one
  // ordinal.
  ASSERT_EQ(in.pending.size(), 2u);
  EXPECT_EQ(join(in.pending[0].waiting_on), "b#");
  // A second pending repeat with the same path gets no ordinal of its own.
  EXPECT_EQ(sorted(in.pending_ordinals), (Positions{{"p", 0}}));
  ASSERT_EQ(in.scopes.size(), 1u);

  const LayoutInput empty = plan_layout_input(parse(R"({"steps": {"a": {"order": 0}}})"));
  EXPECT_TRUE(empty.nodes.empty() && empty.instance_positions.empty());
  EXPECT_EQ(empty.step_orders.size(), 1u);
}

// A run of three run nodes: b# and c# come from the plan, n# only from events, which named it.
struct RunFixture {
  // In the plan b# reads a#, in the run it reads x#. The deps in the expected strings therefore
  // tell which of the two records a node was made from.
  JsonValue plan = parse(R"({
    "instances": [{"id": "a#", "step": "a", "state": "absent"}, {"id": "b#", "step": "b", "reads": ["a#"]},
                  {"id": "c#", "step": "c"}],
    "pending": [{"path": "p", "step": "p"}],
    "scopes": [{"id": "scope:plan#", "path": "g", "step": "g"}]})");
  std::vector<std::string> b_reads{"x#"};
  LayoutRunView run;
  RunFixture() {
    run.nodes = {{.id = "b#", .path = "b", .step = "b", .reads = b_reads},
                 {.id = "c#", .path = "c", .step = "c"},
                 {.id = "n#", .path = "n", .step = "n", .named_by_event = true}};
  }
};

TEST(RunLayoutInput, WithoutRecordedInstancesDrawsTheRunNodesThenAccountsForThePlan) {
  RunFixture f;
  const LayoutInput in = run_layout_input(f.plan, f.run);
  // The run nodes come first, in run order and with the run's own records, hence deps=x# for b#.
  // The plan then adds only what the run lacks, which is a#, hidden.
  EXPECT_EQ(describe(in.nodes),
            (std::vector<std::string>{"b# path=b step=b deps=x#", "c# path=c step=c", "n# path=n step=n", "a# hidden step=a"}));
  // With nothing recorded, the positions are those of the plan's instance list. n# is not in that
  // list and has none.
  EXPECT_EQ(sorted(in.recorded_positions), (Positions{{"a#", 0}, {"b#", 1}, {"c#", 2}}));
  // Without recorded scopes the run has no scopes, whatever the plan holds.
  EXPECT_TRUE(in.scopes.empty());
  ASSERT_EQ(in.pending.size(), 1u);
}

TEST(RunLayoutInput, WithRecordedInstancesFollowsTheirOrderAndSources) {
  RunFixture f;
  // The element with id 7 gives no node but still takes up position 1, so c# stands at 2 and a# at
  // 3. The second r# is ignored.
  const JsonValue recorded = parse(R"([
    {"id": "r#", "step": "r", "take": [1], "key": "k", "reads": ["b#"]}, {"id": 7}, {"id": "c#", "step": "zz"},
    {"id": "a#", "step": "a"}, {"id": "r#", "step": "again"}])");
  const JsonValue scopes = parse(R"([{"id": "scope:run#", "path": "h", "step": "h"}])");
  const JsonValue later = parse(R"({"id": "l#", "step": "l", "reads": ["c#"]})");
  // c# is already placed through the recorded list, so this one adds no node; only l# does.
  const JsonValue again = parse(R"({"id": "c#", "step": "c"})");
  const JsonValue pending_q = parse(R"({"path": "q", "step": "q"})");
  const JsonValue pending_p = parse(R"({"path": "p", "step": "p2"})");
  // The run view keeps pointers to these locals, so they must live until run_layout_input has
  // returned.
  f.run.recorded_instances = &recorded.as_list();
  f.run.recorded_scopes = &scopes;
  f.run.recorded_instances_by_id = {&again, &later};
  f.run.recorded_pending_by_path = {&pending_q, &pending_p};
  const LayoutInput in = run_layout_input(f.plan, f.run);
  // A recorded instance with no run node and no plan instance gets a minimal drawn record; one that
  // is a plan instance (a#) gets the plan's record, drawn; then the event-named run nodes not yet
  // seen (n#); then, hidden, the rest of the plan (b#: a run node, but neither recorded nor named by
  // an event, so it takes the plan's record) and the later-phase instances.
  EXPECT_EQ(describe(in.nodes), (std::vector<std::string>{"r# step=r key=k take=1", "c# path=c step=c",
                                                          "a# step=a", "n# path=n step=n",
                                                          "b# hidden step=b deps=a#", "l# hidden step=l"}));
  // Positions now come from the recorded list alone: b# has none, although it stands at 1 in the
  // plan.
  EXPECT_EQ(sorted(in.recorded_positions), (Positions{{"r#", 0}, {"c#", 2}, {"a#", 3}}));
  ASSERT_EQ(in.scopes.size(), 1u);
  EXPECT_EQ(in.scopes[0].id, "scope:run#");
  // The plan's p comes before the recorded entries. The recorded p with step p2 is kept as a third
  // entry, but shares the ordinal 0 of its path.
  ASSERT_EQ(in.pending.size(), 3u);
  EXPECT_EQ(in.pending[2].step, "p2");
  EXPECT_EQ(sorted(in.pending_ordinals), (Positions{{"p", 0}, {"q", 1}}));
}

TEST(PrepareLayoutGraph, CarriesTheCursorAndOrdersByRecordedPosition) {
  RunFixture f;
  // The recorded order is the reverse of the plan's, so c# before b# in the result shows that the
  // recorded positions decide.
  const JsonValue recorded = parse(R"([{"id": "c#", "step": "c"}, {"id": "b#", "step": "b"}])");
  f.run.recorded_instances = &recorded.as_list();
  const LayoutReport report = prepare_layout_graph(f.plan, f.run, "cursor-9");
  EXPECT_EQ(report.cursor, "cursor-9");
  // n# has no recorded position and comes after those that do; the hidden a# does not appear.
  EXPECT_EQ(join(report.order, ' '), "c# b# n#");
  EXPECT_EQ(layout_for_api(f.plan).cursor, std::nullopt);
  // The plan alone is laid out with its own scopes.
  EXPECT_EQ(join(layout_for_api(f.plan).order, ' '), "b# c# scope:plan#");
}

}  // namespace
}  // namespace zu::viewer
