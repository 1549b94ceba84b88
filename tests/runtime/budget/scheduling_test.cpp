// The scheduling passes: ready instances in plan order (states, results, needs and waits, identities
// claimed once per pass, concurrency groups), what holds an instance back, and the phase pass with its
// announcements and the approval check.

#include <gtest/gtest.h>

#include <cmath>

#include "runtime/budget/phase_planning.hpp"
#include "runtime/budget/ready_steps.hpp"

namespace zu::runtime {
namespace {

using core::Usd;

Usd sched_usd(double dollars) { return Usd{static_cast<std::int64_t>(dollars * 1'000'000 + 0.5)}; }

ScheduledInstance inst(std::string id, std::uint32_t phase = 1, double high = 0) {
  ScheduledInstance i;
  i.id = std::move(id);
  i.phase = phase;
  i.high = sched_usd(high);
  return i;
}

TEST(ReadySteps, StatesResultsAndRunning) {
  SchedulePlan plan;
  plan.instances = {inst("a"), inst("b"), inst("c"), inst("d"), inst("e")};
  plan.instances[1].state = ScheduleState::Maybe;
  plan.instances[3].bindings_pending = true;
  ScheduleResults results{{"c", false}};
  EXPECT_EQ(ready_steps(plan, results, {"e"}, {}), (std::vector<std::string>{"a"}));
}

TEST(ReadySteps, NeedsAndWaitsByTheStateOfWhatTheyName) {
  struct Case {
    ScheduleState other;
    bool other_has_result;
    bool as_need;
    bool ready;
  };
  const Case cases[] = {
      {ScheduleState::Planned, false, true, false}, {ScheduleState::Planned, true, true, true},
      {ScheduleState::Absent, false, true, true},   {ScheduleState::Blocked, false, true, false},
      {ScheduleState::Failed, false, true, false},  {ScheduleState::Blocked, false, false, true},
      {ScheduleState::Failed, false, false, true},  {ScheduleState::Done, false, false, false},
      {ScheduleState::Absent, false, false, true},
  };
  for (const auto& c : cases) {
    SchedulePlan plan;
    plan.instances = {inst("other"), inst("x")};
    plan.instances[0].state = c.other;
    (c.as_need ? plan.instances[1].needs : plan.instances[1].waiting_on) = {"other", "x", "not-in-plan"};
    ScheduleResults results;
    if (c.other_has_result) results["other"] = false;
    auto ready = ready_steps(plan, results, {"other"}, {});
    EXPECT_EQ(std::find(ready.begin(), ready.end(), "x") != ready.end(), c.ready)
        << "state " << static_cast<int>(c.other) << (c.as_need ? " as a need" : " waited on");
    auto blocking = blocking_ids(plan.instances[1], plan, results);
    EXPECT_EQ(blocking.empty(), c.ready);
  }
}

TEST(ReadySteps, OneIdentityIsClaimedOncePerPassUntilProduced) {
  SchedulePlan plan;
  plan.instances = {inst("first"), inst("second"), inst("third")};
  for (auto& i : plan.instances) i.identity = "same";
  plan.instances[2].identity = "other";
  EXPECT_EQ(ready_steps(plan, {}, {}, {}), (std::vector<std::string>{"first", "third"}));
  // While the first runs, its identity stays claimed.
  EXPECT_EQ(ready_steps(plan, {}, {"first"}, {}), (std::vector<std::string>{"third"}));
  // Once it has a result the identity is produced and no longer claims anything.
  ScheduleResults produced{{"first", false}};
  EXPECT_EQ(ready_steps(plan, produced, {}, {}), (std::vector<std::string>{"second", "third"}));
  // A produced identity is ready even while another instance with it runs.
  plan.instances.push_back(inst("fourth"));
  plan.instances.back().identity = "same";
  EXPECT_EQ(ready_steps(plan, produced, {"second"}, {}), (std::vector<std::string>{"third", "fourth"}));
  // A result whose flag is set does not make its identity produced.
  ScheduleResults flagged{{"first", true}};
  EXPECT_EQ(ready_steps(plan, flagged, {}, {}), (std::vector<std::string>{"second", "third"}));
}

TEST(ReadySteps, ConcurrencyGroupsCountRunningAndChosen) {
  SchedulePlan plan;
  for (const char* id : {"g1", "g2", "g3", "free", "zero"}) plan.instances.push_back(inst(id));
  for (int i = 0; i < 3; ++i) {
    plan.instances[i].concurrency_group = "render";
    plan.instances[i].concurrency_limit = 2;
  }
  plan.instances[4].concurrency_group = "none";
  plan.instances[4].concurrency_limit = 0;
  EXPECT_EQ(ready_steps(plan, {}, {}, {{"render", 1}}), (std::vector<std::string>{"g1", "free"}));
  EXPECT_EQ(ready_steps(plan, {}, {}, {}), (std::vector<std::string>{"g1", "g2", "free"}));
}

TEST(BlockingIds, NamesWhatBindingsReadNeedsAndWaitsWithoutTheirResults) {
  SchedulePlan plan;
  plan.instances = {inst("a"), inst("b"), inst("gone"), inst("me")};
  plan.instances[2].state = ScheduleState::Absent;
  auto& me = plan.instances[3];
  me.binding_reads = {"a", "b", "me"};
  me.needs = {"gone", "b", "unknown"};
  ScheduleResults results{{"a", false}};
  EXPECT_EQ(blocking_ids(me, plan, results), (std::set<std::string>{"b"}));
}

TEST(PhasePlanning, AnnouncesEachPhaseOnceAndPricesIdentitiesOnce) {
  SchedulePlan plan;
  plan.instances = {inst("p1", 1, 1), inst("a", 2, 0.5), inst("b", 2, 0.5), inst("c", 2, 0.25), inst("done", 2, 9)};
  plan.instances[1].identity = "x";
  plan.instances[2].identity = "x";  // priced once in its phase
  plan.instances[4].state = ScheduleState::Done;
  plan.pending = {{2, 4, sched_usd(0.25)}};
  PhaseMemo memo;
  auto first = plan_phase_events(memo, plan, {}, {}, {}, std::nullopt);
  EXPECT_FALSE(first.refusal);
  ASSERT_EQ(first.records.size(), 2u);
  EXPECT_EQ(first.records[0], (PhasePlanned{1, 1, sched_usd(1)}));
  EXPECT_EQ(first.records[1], (PhasePlanned{2, 3, sched_usd(0.5 + 0.25 + 1)}));
  auto fields = phase_planned_fields(first.records[1]);
  EXPECT_EQ(fields.find("high_usd")->second, core::micros_to_value(sched_usd(1.75)));
  EXPECT_TRUE(plan_phase_events(memo, plan, {}, {}, {}, std::nullopt).records.empty()) << "passed phases stay quiet";
}

TEST(PhasePlanning, TheApprovalStopsALaterPhaseOnly) {
  struct Case {
    double approval;
    bool stops;
  };
  const Case cases[] = {{5, false}, {4.99, true}};
  for (const auto& c : cases) {
    SchedulePlan plan;
    plan.instances = {inst("one", 1, 100), inst("two", 2, 2)};
    // Phase 1's step is already held whole, so only what is spent and the phase's high are compared.
    const CommittedLookup held_whole = [](std::string_view id) { return id == "one" ? sched_usd(100) : Usd{0}; };
    PhaseMemo memo;
    auto out = plan_phase_events(memo, plan, {}, sched_usd(1), sched_usd(2), sched_usd(c.approval), held_whole);
    EXPECT_EQ(out.records.size(), 2u) << "records come with the refusal";
    EXPECT_EQ(out.refusal.has_value(), c.stops) << c.approval;
    if (out.refusal) {
      EXPECT_EQ(*out.refusal,
                "phase 2 may cost up to $2.00, which takes the run past --yes-up-to 4.99 with $3.00 spent and held; "
                "approve it with a higher --yes-up-to");
    }
    EXPECT_TRUE(memo.passed.contains(1));
    EXPECT_EQ(memo.passed.contains(2), !c.stops);
    if (c.stops) {
      // Examined again on the next pass, announced again only when it changed, refused again.
      auto again = plan_phase_events(memo, plan, {}, sched_usd(1), sched_usd(2), sched_usd(c.approval), held_whole);
      EXPECT_TRUE(again.records.empty());
      EXPECT_TRUE(again.refusal);
      plan.instances[1].high = sched_usd(1);
      auto cheaper =
          plan_phase_events(memo, plan, {}, sched_usd(1), sched_usd(2), sched_usd(c.approval), held_whole);
      EXPECT_EQ(cheaper.records, (std::vector<PhasePlanned>{{2, 1, sched_usd(1)}}));
      EXPECT_FALSE(cheaper.refusal);
    }
  }
}

TEST(PhasePlanning, EarlierPhasesCountWhatTheyMayStillSpend) {
  // Phase 1: "first" ($0.29 high) and "free"; phase 2: two steps of $0.30 and a pending repeat of
  // phase 1 ($0.10 an item, 2 at most); phase 3 costs nothing. Spent is $0.05 charged elsewhere.
  struct Case {
    const char* what;
    double committed;  // what the ledger has for "first"; below 0: it finished, charged that much
    double approval;
    std::optional<std::uint32_t> stops_at;
  };
  const Case cases[] = {
      {"not yet held, counted at its high", 0, 1.13, 2},
      {"not yet held, just covered", 0, 1.14, std::nullopt},
      {"held in part, the rest counted", 0.2, 0.93, 2},
      {"finished below its high, counted at what it spent", -0.21, 1.05, 2},
      {"finished below its high, what it spent just covered", -0.21, 1.06, std::nullopt},
      {"held whole, counted once", 0.29, 0.85, std::nullopt},
      {"charged above its high, nothing more", 0.5, 0.85, std::nullopt},
  };
  for (const auto& c : cases) {
    SchedulePlan plan;
    plan.instances = {inst("first", 1, 0.29), inst("free", 1, 0), inst("a", 2, 0.3), inst("b", 2, 0.3),
                      inst("z", 3, 0)};
    plan.pending = {{1, 2, sched_usd(0.1)}};
    PhaseMemo memo;
    ScheduleResults results;
    if (c.committed < 0) {
      plan.instances[0].state = ScheduleState::Done;
      results["first"] = false;
    }
    const CommittedLookup committed = [&](std::string_view id) {
      return id == "first" ? sched_usd(std::abs(c.committed)) : Usd{0};
    };
    // What was charged for "first" is in what is spent once it finished.
    const Usd spent = sched_usd(0.05 + (c.committed < 0 ? -c.committed : 0));
    auto out = plan_phase_events(memo, plan, results, spent, {}, sched_usd(c.approval), committed);
    EXPECT_EQ(out.refusal.has_value(), c.stops_at.has_value()) << c.what << ": " << out.refusal.value_or("");
    if (c.stops_at) {
      EXPECT_FALSE(memo.passed.contains(*c.stops_at)) << c.what;
      EXPECT_TRUE(out.refusal->starts_with("phase 2 may cost up to $0.60,")) << c.what << ": " << *out.refusal;
      // What was counted besides the phase: spent and held, then what phase 1 may still hold.
      EXPECT_NE(out.refusal->find(" that earlier phases may still hold; "), std::string::npos) << *out.refusal;
    } else {
      EXPECT_TRUE(memo.passed.contains(3)) << c.what;
    }
  }
  // Past the approval on what was spent alone, a phase of $0.00 is no reason to stop.
  SchedulePlan plan;
  plan.instances = {inst("paid", 1, 1), inst("free", 2, 0)};
  PhaseMemo memo;
  const ScheduleResults paid{{"paid", false}};
  auto out = plan_phase_events(memo, plan, paid, sched_usd(0.5), {}, sched_usd(0.1));
  EXPECT_FALSE(out.refusal) << out.refusal.value_or("");
  EXPECT_TRUE(memo.passed.contains(2));
}

TEST(PhasePlanning, APhaseWaitingOnUnknownValuesIsLeftForALaterPass) {
  SchedulePlan plan;
  plan.instances = {inst("a", 2, 1), inst("b", 2, 1), inst("c", 3, 1)};
  plan.instances[1].bindings_pending = true;  // reads nothing yet
  plan.instances[2].bindings_pending = true;
  plan.instances[2].binding_reads = {"a"};
  PhaseMemo memo;
  auto out = plan_phase_events(memo, plan, {}, {}, {}, sched_usd(0));
  EXPECT_EQ(out.records, (std::vector<PhasePlanned>{{3, 1, sched_usd(1)}}));
  EXPECT_TRUE(out.refusal) << "phase 3 is checked although phase 2 was left alone";
  EXPECT_FALSE(memo.passed.contains(2));
}

TEST(PhasePlanning, ProducedIdentitiesAreNotPricedButStillCounted) {
  SchedulePlan plan;
  plan.instances = {inst("made", 1, 1), inst("dup", 2, 3), inst("new", 2, 1)};
  plan.instances[0].identity = "same";
  plan.instances[1].identity = "same";
  ScheduleResults results{{"made", false}};
  PhaseMemo memo;
  auto out = plan_phase_events(memo, plan, results, {}, {}, std::nullopt);
  EXPECT_EQ(out.records, (std::vector<PhasePlanned>{{2, 2, sched_usd(1)}}));
}

}  // namespace
}  // namespace zu::runtime
