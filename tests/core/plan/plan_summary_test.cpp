// The plan's price totals and phase summaries by the counting rule, and the stale takes notes.

#include <gtest/gtest.h>

#include "core/plan/plan_summary.hpp"

namespace zu::core {
namespace {

// Checks how a plan's price is counted, phase by phase and in total, and which takes entries are
// reported as stale. The tests build instances with priced, collect them with graph_of and give
// the graph to the summary functions, so no workflow is planned. What an instance adds depends on
// its state, identity and phase, which is why priced takes all three. The path is the id up to its
// '#', and an instance with no calls and no amounts gets no price line at all.
Instance priced(std::string id, InstanceState state, std::optional<std::string> identity, std::uint32_t phase,
                std::int64_t low, std::int64_t high, std::uint32_t calls = 1) {
  Instance i;
  i.id = id;
  i.path = id.substr(0, id.find('#'));
  i.state = state;
  i.identity = std::move(identity);
  i.phase = phase;
  if (calls > 0 || low > 0 || high > 0) i.price_lines.push_back({"image.generate", "m@p", Usd{low}, Usd{high}, calls});
  return i;
}

// The key is copied out before the call, because the instance that holds it is moved into the map
// by the same call. Pending repeats are kept apart from the instances, since they are priced by
// their own rule.
ExpandedGraph graph_of(std::vector<Instance> instances, std::vector<PendingRepeat> pending = {}) {
  ExpandedGraph g;
  for (Instance& i : instances) {
    std::string id = i.id;
    g.instances.insert_or_assign(std::move(id), std::move(i));
  }
  g.pending = std::move(pending);
  return g;
}

// The low total covers what is planned to run, and the high total adds what may run. Instances
// sharing an identity within one phase are paid once: two planned ones at 1 to 2 give {1, 2}, but
// in two phases they give {2, 4}. Without an identity nothing can be matched, so both count. Low
// and high are matched separately, so a maybe instance that comes first must not use up the
// identity for the low total.
TEST(PlanSummary, TheCountingRule) {
  struct Case {
    std::string name;
    std::vector<Instance> instances;
    std::vector<std::string> cached;
    PriceTotal expected;
  };
  const std::vector<Case> cases = {
      {"planned counts in both, maybe only high",
       {priced("a#1", InstanceState::Planned, "x", 1, 1, 2), priced("b#1", InstanceState::Maybe, "y", 1, 10, 20)},
       {},
       {Usd{1}, Usd{22}}},
      {"one identity in one phase counts once",
       {priced("a#1", InstanceState::Planned, "x", 1, 1, 2), priced("b#1", InstanceState::Planned, "x", 1, 1, 2)},
       {},
       {Usd{1}, Usd{2}}},
      {"one identity in two phases counts twice",
       {priced("a#1", InstanceState::Planned, "x", 1, 1, 2), priced("b#1", InstanceState::Planned, "x", 2, 1, 2)},
       {},
       {Usd{2}, Usd{4}}},
      {"no identity always counts",
       {priced("a#1", InstanceState::Planned, std::nullopt, 1, 1, 2),
        priced("b#1", InstanceState::Planned, std::nullopt, 1, 1, 2)},
       {},
       {Usd{2}, Usd{4}}},
      {"a maybe instance does not hide a later planned one from the low total",
       {priced("a#1", InstanceState::Maybe, "x", 1, 1, 2), priced("b#1", InstanceState::Planned, "x", 1, 1, 2)},
       {},
       {Usd{1}, Usd{2}}},
      {"done, absent, blocked, failed and cached instances cost nothing",
       {priced("a#1", InstanceState::Done, "x", 1, 1, 2), priced("b#1", InstanceState::Absent, "y", 1, 1, 2),
        priced("c#1", InstanceState::Blocked, "z", 1, 1, 2), priced("d#1", InstanceState::Failed, "w", 1, 1, 2),
        priced("e#1", InstanceState::Planned, "v", 1, 1, 2)},
       {"e#1"},
       {Usd{0}, Usd{0}}},
      {"sums saturate",
       {priced("a#1", InstanceState::Planned, "x", 1, INT64_MAX, INT64_MAX),
        priced("b#1", InstanceState::Planned, "y", 1, 5, 5)},
       {},
       {Usd::max(), Usd::max()}},
  };
  for (const Case& c : cases) {
    ExpandedGraph g = graph_of(c.instances);
    // The cached set holds instance ids, not identities, so e#1 here removes that instance and its
    // price.
    g.cached.insert(c.cached.begin(), c.cached.end());
    EXPECT_EQ(plan_price_total(g), c.expected) << c.name;
  }
}

// The phase figures must add up to the plan total: lows 1 + 1 = 2 and highs 6 + 2 + 502 = 510.
TEST(PlanSummary, PhasesAddUpToTheTotalsAndListTheirPendingRepeats) {
  ExpandedGraph g = graph_of(
      {priced("a#1", InstanceState::Planned, "x", 1, 1, 2, 2), priced("b#1", InstanceState::Maybe, "y", 1, 3, 4, 1),
       priced("c#1", InstanceState::Planned, "x", 2, 1, 2, 2), priced("d#1", InstanceState::Done, "d", 4, 9, 9),
       priced("e#1", InstanceState::Planned, "x", 1, 1, 2, 2)},
      {PendingRepeat{"later", "later", {"a#1"}, Usd{100}, 5, 3, std::nullopt},
       PendingRepeat{"more", "more", {"a#1"}, Usd{1}, 2, 3, std::nullopt}});
  const std::vector<PhaseSummary> phases = plan_phases(g);
  ASSERT_EQ(phases.size(), 3u);
  // All three instances count as steps, but e#1 shares identity x with a#1 and adds no calls or
  // money. That leaves 2 calls surely and 2 + 1 = 3 at most, and a high of 2 + 4 = 6.
  EXPECT_EQ(phases[0], (PhaseSummary{1, 3, 2, 3, Usd{1}, Usd{6}, {}}));
  // Identity x is paid again here, because matching starts afresh in each phase.
  EXPECT_EQ(phases[1], (PhaseSummary{2, 1, 2, 2, Usd{1}, Usd{2}, {}}));
  // This phase exists only through its pending repeats. They have no steps or calls yet, but their
  // worst case is 100 * 5 + 1 * 2 = 502. The done instance in phase 4 does not open a phase of its
  // own.
  EXPECT_EQ(phases[2], (PhaseSummary{3, 0, 0, 0, Usd{0}, Usd{502}, {"later (up to 5)", "more (up to 2)"}}));
  const PriceTotal total = plan_price_total(g);
  EXPECT_EQ(total, (PriceTotal{Usd{2}, Usd{510}}));

  const std::vector<PhaseSummary> empty = plan_phases(ExpandedGraph{});
  // An empty plan still yields phase 1 with zeros, so callers have a phase to show.
  EXPECT_EQ(empty, (std::vector<PhaseSummary>{PhaseSummary{1, 0, 0, 0, Usd{0}, Usd{0}, {}}}));
  ExpandedGraph saturating = graph_of({}, {PendingRepeat{"p", "p", {}, Usd::max(), 2, 1, std::nullopt}});
  // Twice Usd::max() must saturate in the multiplication, before any adding.
  EXPECT_EQ(plan_price_total(saturating).high, Usd::max());
}

// An entry is stale when no instance has its path. The instance for entity['ada'].draw is absent
// but still in the graph, so its entry is not reported. The notes come sorted by path although
// poster was inserted first, and the path is quoted in the suggested command because it can hold
// brackets and quotes.
TEST(PlanSummary, StaleTakesNotesNameEntriesNoInstanceHas) {
  ExpandedGraph g = graph_of({priced("draw#2", InstanceState::Planned, "x", 1, 0, 0, 0),
                              priced("entity['ada'].draw#1", InstanceState::Absent, "y", 1, 0, 0, 0)});
  TakesMap takes;
  takes.insert_or_assign("poster", TakeChoice{2, std::nullopt});
  takes.insert_or_assign("draw", TakeChoice{2, std::nullopt});
  takes.insert_or_assign("entity['bo'].draw", TakeChoice{1, std::nullopt});
  takes.insert_or_assign("entity['ada'].draw", TakeChoice{1, std::nullopt});
  EXPECT_EQ(stale_takes_notes(g, takes, "posters"),
            (std::vector<std::string>{
                "the takes file names entity['bo'].draw, which no step is any more; move it with zezuv-ud takes mv "
                "posters \"entity['bo'].draw\" <new path>",
                "the takes file names poster, which no step is any more; move it with zezuv-ud takes mv posters "
                "\"poster\" <new path>"}));
  EXPECT_TRUE(stale_takes_notes(g, TakesMap{}, "posters").empty());
}

}  // namespace
}  // namespace zu::core
