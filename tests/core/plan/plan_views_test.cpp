// The identity view lists what will or did run; the price view prices the plan by phase.

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/plan/plan_views.hpp"

namespace zu::core {
namespace {

// Checks two compact JSON views of a planned graph: which instances run under which identity, and
// what each phase may cost. The tests build instances with made, put them into a graph with
// pending repeats and a ceiling as needed, and compare the compact text, so member order counts
// too. A price line, always of one call, is added only when an amount is above zero.
Instance made(std::string id, InstanceState state, std::optional<std::string> identity, std::uint32_t phase = 1,
              std::int64_t low = 0, std::int64_t high = 0) {
  Instance i;
  i.id = id;
  i.path = id.substr(0, id.find('#'));
  i.state = state;
  i.identity = std::move(identity);
  i.phase = phase;
  if (low > 0 || high > 0) i.price_lines.push_back({"image.generate", "m@p", Usd{low}, Usd{high}, 1});
  return i;
}

// Insertion order becomes instance order, and the identity view is expected to follow it.
ExpandedGraph graph_of(std::vector<Instance> instances, std::vector<PendingRepeat> pending = {},
                       std::optional<Usd> ceiling = std::nullopt) {
  ExpandedGraph g;
  for (Instance& i : instances) {
    std::string id = i.id;
    g.instances.insert_or_assign(std::move(id), std::move(i));
  }
  g.pending = std::move(pending);
  g.ceiling = ceiling;
  return g;
}

// Done, planned and maybe instances are listed; blocked, absent and failed ones are left out even
// though they have identities. A planned instance without an identity is kept with null. The order
// is that of the graph, so z#1 stays first.
TEST(PlanViews, TheIdentityViewListsWhatWillOrDidRunInInstanceOrder) {
  const ExpandedGraph g = graph_of({
      made("z#1", InstanceState::Done, "d1"),
      made("a#1", InstanceState::Planned, std::nullopt),
      made("b#1", InstanceState::Blocked, "b1"),
      made("c#1", InstanceState::Maybe, "c1"),
      made("d#1", InstanceState::Absent, "x"),
      made("e#1", InstanceState::Failed, "y"),
  });
  EXPECT_EQ(compact_json(identity_view(g)), R"({"z#1":"d1","a#1":null,"c#1":"c1"})");
  EXPECT_EQ(compact_json(identity_view(ExpandedGraph{})), "{}");
}

// In the second case a#1 is planned and b#1 only may run, so calls are [1,2] and the high is 2 + 1
// = 3. The repeat adds 3 * 0.5 = 1.5 in a phase without steps, which brings the estimate to 4.5.
TEST(PlanViews, ThePriceViewHasOnePhaseObjectPerPhaseAndTheEstimate) {
  struct Case {
    std::string name;
    ExpandedGraph graph;
    std::string expected;
  };
  PendingRepeat later;
  later.path = "each";
  later.step = "each";
  later.max = 3;
  later.phase = 2;
  later.item_high = Usd{500000};
  // The expected texts use the raw string delimiter j, because "each (up to 3)" contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  const std::vector<Case> cases = {
      {"empty plan", graph_of({}, {}, Usd{5000000}),
       R"j({"phases":[{"phase":1,"steps":0,"calls":[0,0],"low_usd":0,"high_usd":0,"then":[]}],)j"
       R"j("estimate":{"low_usd":0,"high_usd":0,"ceiling_usd":5}})j"},
      {"amounts, phases and a pending repeat; no ceiling",
       graph_of({made("a#1", InstanceState::Planned, "a", 1, 1500000, 2000000),
                 made("b#1", InstanceState::Maybe, "b", 1, 1000000, 1000000)},
                {later}),
       R"j({"phases":[{"phase":1,"steps":2,"calls":[1,2],"low_usd":1.5,"high_usd":3,"then":[]},)j"
       R"j({"phase":2,"steps":0,"calls":[0,0],"low_usd":0,"high_usd":1.5,"then":["each (up to 3)"]}],)j"
       R"j("estimate":{"low_usd":1.5,"high_usd":4.5,"ceiling_usd":null}})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact_json(price_view(c.graph)), c.expected);
  }
}

}  // namespace
}  // namespace zu::core
