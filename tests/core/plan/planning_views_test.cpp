// The identity and price views over small graphs, compared as compact text so member order counts.

#include <gtest/gtest.h>

#include "core/plan/planning_views.hpp"

namespace zu::core {
namespace {

// Checks the identity and price views of a plan on small graphs built by hand. Each test makes its
// instances, collects them in order with views_graph_of and compares the compact JSON text of a
// view. A price line is added only when the high amount is above zero, so a low amount given alone
// would be ignored.
Instance instance(std::string id, InstanceState state, std::optional<std::string> identity, std::uint32_t phase = 1,
                  std::int64_t low = 0, std::int64_t high = 0) {
  Instance i;
  i.id = id;
  i.path = id.substr(0, id.find('#'));
  i.state = state;
  i.identity = std::move(identity);
  i.phase = phase;
  if (high > 0) i.price_lines.push_back({"image.generate", "m@p", Usd{low}, Usd{high}, 1});
  return i;
}

// Pending repeats and the ceiling are not set here; a test that needs them adds them to the
// returned graph.
ExpandedGraph views_graph_of(std::vector<Instance> instances) {
  ExpandedGraph g;
  for (Instance& i : instances) {
    std::string id = i.id;
    g.instances.insert_or_assign(std::move(id), std::move(i));
  }
  return g;
}

// Only planned, maybe and done instances appear, in graph order and not sorted. waits#1 has no
// identity yet may run, so it is listed with null, while the absent, blocked and failed ones are
// dropped despite having identities.
TEST(PlanningViews, IdentityViewListsWhatWillOrDidRunInInstanceOrder) {
  ExpandedGraph g = views_graph_of({
      instance("z#1", InstanceState::Planned, "aa"),
      instance("waits#1", InstanceState::Maybe, std::nullopt),
      instance("gone#1", InstanceState::Absent, "bb"),
      instance("stuck#1", InstanceState::Blocked, "cc"),
      instance("broke#1", InstanceState::Failed, "dd"),
      instance("a#1", InstanceState::Done, "ee"),
  });
  EXPECT_EQ(compact_json(identity_view(g)), R"({"z#1":"aa","waits#1":null,"a#1":"ee"})");
  EXPECT_EQ(compact_json(identity_view(ExpandedGraph{})), "{}");
}

TEST(PlanningViews, PriceViewByPhaseWithTheEstimate) {
  struct Case {
    std::string name;
    ExpandedGraph graph;
    std::string expected;
  };
  // The two instances are in different phases, so the maybe one shows its effect alone: phase 2
  // has calls [0,1] and a low of 0.
  ExpandedGraph priced = views_graph_of({
      instance("a#1", InstanceState::Planned, "x", 1, 1500000, 2000000),
      instance("b#1", InstanceState::Maybe, "y", 2, 250000, 500000),
  });
  // One item costs up to 1 dollar and there are at most 3, so phase 3 gets a high of 3 with no
  // steps or calls. The estimate's high is then 2 + 0.5 + 3 = 5.5, while its low stays 1.5.
  priced.pending.push_back(PendingRepeat{"later", "later", {"b#1"}, Usd{1000000}, 3, 3, std::nullopt});
  priced.ceiling = Usd{10000000};
  std::vector<Case> cases;
  // An empty graph must still give one phase object, and the missing ceiling is written as null.
  cases.push_back({"an empty plan still has phase 1, and no ceiling is null", ExpandedGraph{},
                   R"({"phases":[{"phase":1,"steps":0,"calls":[0,0],"low_usd":0,"high_usd":0,"then":[]}],)"
                   R"("estimate":{"low_usd":0,"high_usd":0,"ceiling_usd":null}})"});
  cases.push_back({"phases, a maybe call only in the high count, a pending repeat's worst case", priced,
                   R"({"phases":[{"phase":1,"steps":1,"calls":[1,1],"low_usd":1.5,"high_usd":2,"then":[]},)"
                   R"({"phase":2,"steps":1,"calls":[0,1],"low_usd":0,"high_usd":0.5,"then":[]},)"
                   R"j({"phase":3,"steps":0,"calls":[0,0],"low_usd":0,"high_usd":3,"then":["later (up to 3)"]}],)j"
                   R"("estimate":{"low_usd":1.5,"high_usd":5.5,"ceiling_usd":10}})"});
  // The case name is printed on failure, since the two long texts alone do not say which rule
  // broke.
  for (const Case& c : cases) EXPECT_EQ(compact_json(price_view(c.graph)), c.expected) << c.name;
}

}  // namespace
}  // namespace zu::core
