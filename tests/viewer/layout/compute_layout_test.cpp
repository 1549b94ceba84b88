/*
 * Checks where the layout places step slots on the grid and in which order it lists instances and
 * scopes. The plan tests parse JSON, run it through layout_for_api and flatten the report with
 * cells_of and order_of, so a string comparison covers the whole list. Tests on unrecorded nodes,
 * deep or cyclic parents and repeated ids fill a LayoutInput by hand and call compute_layout
 * directly. Cells are numbered separately within each container, so a group and a step inside it
 * may both stand at 0,0.
 */
#include "viewer/layout/compute_layout.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "viewer/layout/prepare_layout.hpp"

namespace zu::viewer {
namespace {

// ASSERT_TRUE would return without a value, which a function with a result does not allow. So bad
// JSON is reported with its text, and the caller goes on with a default JsonValue.
core::JsonValue compute_parse(std::string_view text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : core::JsonValue();
}

// "address=column,row" per cell, in the report's order.
std::string cells_of(const LayoutReport& report) {
  std::string out;
  for (const auto& [address, cell] : report.cells) {
    if (!out.empty()) out += ' ';
    out += address + "=" + std::to_string(cell.column) + "," + std::to_string(cell.row);
  }
  return out;
}

std::string order_of(const LayoutReport& report) {
  std::string out;
  for (const std::string& id : report.order) out += (out.empty() ? "" : " ") + id;
  return out;
}

// The fields cells and order hold the expected output of cells_of and order_of. Declared steps
// alone fill the first but not the second, which lists ids and not addresses.
struct PlanCase {
  const char* name;
  const char* plan;
  const char* cells;
  const char* order;
};

// Orders of -1 and 1.5 do not count as declared: y# comes before z# among the instances, so y gets
// column 0 and z column 1, and x, without an instance, comes last.
TEST(ComputeLayout, PlacesPlans) {
  // In the lifting case a# reads g.x#. The root holds a and g, so the edge runs from g to a and
  // puts g in column 0 and a in column 1. g.x# reads g.y# within g, so there y comes before x.
  const std::vector<PlanCase> cases{
      {"an empty plan", "{}", "", ""},
      {"declared steps without instances; a group's steps are numbered within it",
       R"({"steps": {"a": {"order": 0}, "g": {"order": 1}, "g.x": {"order": 2}}})", "a=0,0 g=1,0 g.x=0,0", ""},
      {"a declared step whose group is unknown gets no cell",
       R"({"steps": {"g.x": {"order": 0}, "b": {"order": 1}}})", "b=0,0", ""},
      {"containers depth first from the root, slots by order, not alphabetically",
       R"({"steps": {"g": {"order": 0}, "g.y": {"order": 2}, "g.x": {"order": 1}, "a": {"order": 3}}})",
       "g=0,0 a=1,0 g.x=0,0 g.y=1,0", ""},
      {"dependencies lift to the innermost container that holds both ends",
       R"({"steps": {"a": {"order": 0}, "g": {"order": 1}, "g.x": {"order": 2}, "g.y": {"order": 3}},
           "instances": [{"id": "a#", "step": "a", "reads": ["g.x#"]},
                         {"id": "g.x#", "step": "g.x", "reads": ["g.y#"]},
                         {"id": "g.y#", "step": "g.y"}]})",
       "a=1,0 g=0,0 g.x=1,0 g.y=0,0", "a# g.x# g.y#"},
      {"bands: declared order, then instance position, then pending ordinal, then none",
       R"({"steps": {"d": {"order": 5}}, "instances": [{"id": "m#", "step": "m"}],
           "pending": [{"path": "p", "step": "p"}], "scopes": [{"id": "scope:s#", "path": "s", "step": "s"}]})",
       "d=0,0 m=1,0 p=2,0 s=3,0", "m# scope:s#"},
      {"a step without an order is placed by its instances",
       R"({"steps": {"z": {"order": -1}, "y": {"order": 1.5}, "x": {}},
           "instances": [{"id": "y#", "step": "y"}, {"id": "z#", "step": "z"}]})",
       "y=0,0 z=1,0 x=2,0", "y# z#"},
      {"a group stands where its first instance stands",
       R"({"instances": [{"id": "b.x#", "step": "b.x"}, {"id": "a.y#", "step": "a.y"}]})",
       "b=0,0 a=1,0 b.x=0,0 a.y=0,0", "b.x# a.y#"},
      {"a bracketed path without a step is one root slot",
       R"({"instances": [{"id": "d#", "path": "e['k'].draw"}]})", "e['k'].draw=0,0", "d#"},
      {"an empty address is a root slot and not a container",
       R"({"instances": [{"id": "e#", "step": ""}, {"id": "f#", "step": "f"}]})", "=0,0 f=1,0", "e# f#"},
      {"repeated instances of one step share its slot and give no edge",
       R"({"instances": [{"id": "r#1", "path": "r['a']", "step": "r", "reads": ["r#2"]},
                         {"id": "r#2", "path": "r['b']", "step": "r"}]})",
       "r=0,0", "r#1 r#2"},
      {"an absent instance has a cell but no place in the order",
       R"({"instances": [{"id": "a#", "step": "a", "state": "absent"}, {"id": "b#", "step": "b"}]})",
       "a=0,0 b=1,0", "b#"},
  };
  for (const PlanCase& c : cases) {
    const LayoutReport report = layout_for_api(compute_parse(c.plan));
    // The case name tells which table entry failed; EXPECT_EQ lets the later entries still run.
    EXPECT_EQ(cells_of(report), c.cells) << c.name;
    EXPECT_EQ(order_of(report), c.order) << c.name;
  }
}

// Slot x comes before slot y; only a dependency of x on y puts y in the first column.
TEST(ComputeLayout, EveryKindOfDependencyGivesAnEdge) {
  struct DependencyCase {
    const char* name;
    const char* x_members;  // members of instance x#
    const char* extra;      // further root members of the plan
    bool edge;
  };
  // Of the binding kinds, output and fact give an edge and scope_input does not. In the last case
  // neither w# nor scope:y# exists in the plan, so both references are dropped.
  const std::vector<DependencyCase> cases{
      {"reads", R"("reads": ["y#"])", "", true},
      {"needs", R"("needs": ["y#"])", "", true},
      {"judges", R"("judges": "y#")", "", true},
      {"waiting_on", R"("waiting_on": ["y#"])", "", true},
      {"an output binding", R"("bindings": [{"source": "y#", "source_kind": "output"}])", "", true},
      {"a fact binding", R"("bindings": [{"source": "y#", "source_kind": "fact"}])", "", true},
      {"a scope input's source", "",
       R"(, "scopes": [{"id": "scope:x#", "path": "x", "step": "x",
                        "input_bindings": [{"source": "y#", "source_kind": "output"}]}])",
       true},
      {"a pending repeat's wait", "", R"(, "pending": [{"path": "x['?']", "step": "x", "waiting_on": ["y#"]}])", true},
      {"a null judges", R"("judges": null)", "", false},
      {"a scope_input binding", R"("bindings": [{"source": "y#", "source_kind": "scope_input"}])", "", false},
      {"an id that names no node", R"("reads": ["w#"], "needs": ["scope:y#"])", "", false},
  };
  for (const DependencyCase& c : cases) {
    // When x_members is empty, the comma before it must go too, or the JSON would not parse; extra
    // brings its own leading comma.
    const std::string plan = std::string(R"({"steps": {"x": {"order": 0}, "y": {"order": 1}}, "instances": [)") +
                             R"({"id": "x#", "step": "x")" + (*c.x_members ? ", " : "") + c.x_members + "}, " +
                             R"({"id": "y#", "step": "y"}])" + c.extra + "}";
    EXPECT_EQ(cells_of(layout_for_api(compute_parse(plan))), c.edge ? "x=1,0 y=0,0" : "x=0,0 y=1,0")
        << c.name;
  }
}

TEST(ComputeLayout, OrdersMembersByBandThenId) {
  // a#, g.x# and h.y# have positions 0, 1 and 2. scope:o# has no member of its own but takes 0
  // from its child scope:k#, and scope:h# takes 2 from h.y#, which is itself not listed. The names
  // nobody# and unknown count for nothing. Among the scopes with nothing, path c precedes e, and
  // the takes [], [1, 1], [2] put c#z ahead of c#a and c#b.
  const LayoutReport report = layout_for_api(compute_parse(R"({
    "instances": [{"id": "a#", "step": "a"}, {"id": "g.x#", "step": "g.x"},
                  {"id": "h.y#", "step": "h.y", "state": "absent"}],
    "pending": [{"path": "p", "step": "p"}],
    "scopes": [
      {"id": "scope:g#", "path": "g", "step": "g", "nodes": ["g.x#"]},
      {"id": "scope:e#", "path": "e", "step": "e"},
      {"id": "scope:q#", "path": "q", "step": "q", "pending": ["p", "unknown"]},
      {"id": "scope:h#", "path": "h", "step": "h", "nodes": ["h.y#", "nobody#"]},
      {"id": "scope:c#z", "path": "c", "step": "c", "take": []},
      {"id": "scope:c#b", "path": "c", "step": "c", "take": [2]},
      {"id": "scope:c#a", "path": "c", "step": "c", "take": [1, 1]},
      {"id": "scope:o#", "path": "o", "step": "o", "parent": null},
      {"id": "scope:k#", "path": "o.k", "step": "o.k", "parent": "scope:o#", "nodes": ["a#"]}]})"));
  // A scope and its first member tie on the key, and then the ids decide; a scope takes its child's
  // key; an undrawn plan instance ranks by its position, a pending member by its ordinal, and a scope
  // with nothing last, by path and then take.
  EXPECT_EQ(order_of(report), "a# scope:k# scope:o# g.x# scope:g# scope:h# scope:q# scope:c#z scope:c#a scope:c#b scope:e#");
}

TEST(ComputeLayout, OrdersUnrecordedNodesByKeyTakeAndId) {
  LayoutInput input;
  // All nodes share one step, so only key, take and id can decide their order.
  auto node = [](std::string id, std::optional<std::string> key, std::vector<std::uint64_t> take) {
    LayoutNode n;
    n.id = std::move(id);
    n.step = "s";
    n.key = std::move(key);
    n.take = std::move(take);
    return n;
  };
  // Within key a, take {1, 1} precedes {2} because the first elements, 1 and 2, decide before the
  // length. n1 and n3 tie on key and take, so the id decides.
  input.nodes = {node("n5", "b", {}),       node("n4", "a", {2}), node("n3", "a", {1, 1}),
                 node("n2", std::nullopt, {}), node("n1", "a", {1, 1}), node("n0", "z", {})};
  // An undrawn node without a recorded position is left out of the order, so n0 is not expected
  // below.
  input.nodes[5].drawn = false;
  // The recorded position puts n5 first, although its key b sorts after a.
  input.recorded_positions.emplace("n5", 9);
  // Recorded nodes first; then no key before any key, a shorter take first, and the id last.
  EXPECT_EQ(order_of(compute_layout(input, "c1")), "n5 n2 n1 n3 n4");
  EXPECT_EQ(compute_layout(input, "c1").cursor, "c1");
}

TEST(ComputeLayout, DeepScopeChainsAndParentCyclesEndWithoutDeepStacks) {
  constexpr int depth = 100'000;
  LayoutInput chain;
  for (int i = 0; i < depth; ++i) {
    LayoutScope s{.id = fmt::format("scope:{}#", i), .path = "g", .step = "g"};
    // Each scope hangs under the one before it, so the key of the only member, which sits in the
    // last scope, has to travel up the whole chain.
    if (i > 0) s.parent = fmt::format("scope:{}#", i - 1);
    chain.scopes.push_back(std::move(s));
  }
  chain.scopes.back().nodes = {"a#"};
  chain.nodes.push_back({.id = "a#", .step = "a"});
  chain.recorded_positions.emplace("a#", 0);
  const LayoutReport report = compute_layout(chain, std::nullopt);
  // One node plus all the scopes. This must be an ASSERT, because the lines below index into the
  // order.
  ASSERT_EQ(report.order.size(), depth + 1u);
  // Every scope takes the deepest scope's member key, so all tie with a# and the ids decide.
  EXPECT_EQ(report.order[0], "a#");
  EXPECT_EQ(report.order[1], "scope:0#");
  // scope:1# sorts before scope:10# because '#' has a lower character code than '0'.
  EXPECT_EQ(report.order[2], "scope:1#");

  LayoutInput cycle;
  // b and c are each other's parent, and d is its own. c takes the key of a# through its child b,
  // so both follow a#, while d finds no member and comes last.
  cycle.scopes = {{.id = "scope:b#", .path = "b", .step = "b", .nodes = {"a#"}, .parent = "scope:c#"},
                  {.id = "scope:c#", .path = "c", .step = "c", .parent = "scope:b#"},
                  {.id = "scope:d#", .path = "d", .step = "d", .parent = "scope:d#"}};
  cycle.nodes.push_back({.id = "a#", .step = "a"});
  cycle.recorded_positions.emplace("a#", 0);
  EXPECT_EQ(order_of(compute_layout(cycle, std::nullopt)), "a# scope:b# scope:c# scope:d#");
}

TEST(ComputeLayout, AnIdRepeatedUnderTwoKeysIsListedOnce) {
  LayoutInput input;
  input.nodes.push_back({.id = "a#", .step = "a"});
  input.recorded_positions.emplace("a#", 0);
  // The two entries of scope:s# do not meet side by side: scope:m# sorts between them.
  input.scopes = {{.id = "scope:s#", .path = "s", .step = "s", .nodes = {"a#"}},
                  {.id = "scope:m#", .path = "m", .step = "m"},
                  {.id = "scope:s#", .path = "t", .step = "t"}};
  // The first scope:s# ranks by a#, the second by its path t, after m. The later entry is dropped,
  // which a comparison of neighbours alone would not achieve.
  EXPECT_EQ(order_of(compute_layout(input, std::nullopt)), "a# scope:s# scope:m#");
}

TEST(ComputeLayout, EdgeOrderAndRepeatsChangeNoCell) {
  // Both plans give the edges a to b, a to c, c to b and c to d, through different members and
  // with different repeats. The longest path sets the column: a is in 0, c in 1, and b and d share
  // 2 in rows 0 and 1.
  const char* forward = R"({"instances": [
    {"id": "a#", "step": "a"}, {"id": "b#", "step": "b", "reads": ["a#", "c#", "a#"]},
    {"id": "c#", "step": "c", "needs": ["a#"], "reads": ["a#"]}, {"id": "d#", "step": "d", "judges": "c#"}]})";
  const char* shuffled = R"({"instances": [
    {"id": "a#", "step": "a"}, {"id": "b#", "step": "b", "reads": ["c#"], "needs": ["a#"]},
    {"id": "c#", "step": "c", "waiting_on": ["a#", "a#"]}, {"id": "d#", "step": "d", "reads": ["c#", "c#"]}]})";
  const LayoutReport one = layout_for_api(compute_parse(forward));
  EXPECT_EQ(cells_of(one), "a=0,0 b=2,0 c=1,0 d=2,1");
  EXPECT_EQ(cells_of(layout_for_api(compute_parse(shuffled))), cells_of(one));
}

}  // namespace
}  // namespace zu::viewer
