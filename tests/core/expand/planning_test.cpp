// The planning entry: plan-time steps run until none is left, what planning as a whole refuses, the
// ceiling and the instances the store already holds.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/expand/planning.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using testing::NoCache;
using testing::PlanFixture;
using testing::workflow_of;
using testing::workflow_text;

// Runs plan-time steps by answering each with a result of the test's choosing, and counts them.
class ScriptedRunner : public PlanTimeRunner {
 public:
  // Gives one of three answers: an id in `failures` gets a failed result, with which planning goes
  // on; the id in `refuse` gets an error, which ends planning; any other step succeeds with a
  // `json` output.
  Result<KnownResult> run_plan_time_step(const Instance& instance, const PlanningRequest&) override {
    // Noted before the answer is chosen, so `ran` counts attempts, including those that fail.
    ran.push_back(instance.id);
    if (auto it = failures.find(instance.id); it != failures.end()) {
      KnownResult failed;
      failed.outcome = ResultOutcome::Failed;
      failed.message = it->second;
      return failed;
    }
    if (instance.id == refuse) return fail(ErrorClass::Host, "the runner broke");
    KnownResult result;
    // The text names its maker, so a step that reads it shows whose output it received, such as
    // "made by first#1".
    result.outputs.insert_or_assign("json", Value("made by " + instance.id));
    return result;
  }
  std::vector<std::string> ran;
  std::map<std::string, std::string> failures;
  std::string refuse;
};

// Answers from a set of ids, and notes what it was asked.
struct CountingCache : ResultCache {
  bool holds_result(const Instance& instance) override {
    asked.push_back(instance.id);
    return held.contains(instance.id);
  }
  std::vector<std::string> asked;
  std::set<std::string> held;
};

// Has a plan-time step of each kind: `first` can run at once, `second` only after `first` has a
// result, and `reads_paid` not at all while planning, because `paid` is an ordinary step whose
// image only a run makes.
constexpr std::string_view kChained = R"(
zu: workflow/v1
id: chained
title: Chained
steps:
  first: {uses: zu/json.merge@1, at: plan, with: {documents: [./a.json]}}
  second: {uses: zu/json.merge@1, at: plan, with: {documents: ["${{ steps.first.outputs.json }}"]}}
  paid: {uses: zu/image.generate@1, with: {prompt: a fox}}
  reads_paid: {uses: zu/json.merge@1, at: plan, with: {documents: ["${{ steps.paid.outputs.image }}"]}}
)";

PlanFixture chained_fixture() {
  PlanFixture f;
  f.set_routes({{"image.generate", "fast@test"}});
  f.workflow = workflow_text(kChained);
  // Keyed by the path exactly as the workflow writes it. The digest is filler of the right length,
  // as no file is read.
  f.lookup->files["./a.json"] = FileRef{.digest = std::string(64, '3'), .kind = "json", .name = "a.json"};
  return f;
}

TEST(PlanWorkflow, PlanTimeStepsRunPassByPassUntilNoneIsLeft) {
  PlanFixture f = chained_fixture();
  // plan_workflow adds the results it gathers to this request, which is why it is a named,
  // changeable object that the test looks at afterwards.
  PlanningRequest request{f.inputs_view(), {}, std::nullopt, std::nullopt};
  ScriptedRunner runner;
  NoCache cache;
  auto graph = plan_workflow(request, &runner, cache);
  ASSERT_TRUE(graph) << graph.error().message;
  // The order shows the passes: the result of `first` has to be known before `second` becomes
  // runnable. Neither `paid` nor `reads_paid` reaches the runner.
  EXPECT_EQ(runner.ran, (std::vector<std::string>{"first#1", "second#1"}));
  ASSERT_EQ(request.known_results.size(), 2u);
  EXPECT_EQ(request.known_results.begin()->first, "first#1");
  EXPECT_EQ(graph->instances.at("first#1").state, InstanceState::Done);
  EXPECT_EQ(graph->instances.at("second#1").state, InstanceState::Done);
  // The reference to the first step's output has been replaced by the value the runner gave, so
  // the graph returned was expanded with the new results.
  EXPECT_EQ(value_to_json(graph->instances.at("second#1").with.at("documents"), false),
            (JsonValue(JsonList{JsonValue("made by first#1")})));
  EXPECT_EQ(graph->problems,
            (std::vector<Problem>{{"reads_paid", "an at: plan step reads something only a run produces"}}));
}

TEST(PlanWorkflow, WithoutARunnerTheRunnableStepsAreProblems) {
  PlanFixture f = chained_fixture();
  PlanningRequest request{f.inputs_view(), {}, std::nullopt, std::nullopt};
  NoCache cache;
  auto graph = plan_workflow(request, nullptr, cache);
  ASSERT_TRUE(graph) << graph.error().message;
  // Only `first` is named, because it alone has all its inputs; `second` and `reads_paid` still
  // wait on other steps. A missing runner is a problem within the plan, not an error that ends
  // planning.
  EXPECT_EQ(graph->problems, (std::vector<Problem>{
                                 {"first", "running an at: plan step is not available until the runner lands"}}));
  EXPECT_TRUE(request.known_results.empty());
}

TEST(PlanWorkflow, FailedPlanTimeStepsStayFailedAndRunnerErrorsEndPlanning) {
  PlanFixture f = chained_fixture();
  PlanningRequest request{f.inputs_view(), {}, std::nullopt, std::nullopt};
  ScriptedRunner runner;
  runner.failures["first#1"] = "bad json";
  NoCache cache;
  auto graph = plan_workflow(request, &runner, cache);
  ASSERT_TRUE(graph) << graph.error().message;
  // The failed result is kept, so `first` is not tried again, and `second` is blocked without ever
  // reaching the runner.
  EXPECT_EQ(runner.ran, (std::vector<std::string>{"first#1"}));
  EXPECT_EQ(graph->instances.at("first#1").state, InstanceState::Failed);
  EXPECT_EQ(graph->instances.at("second#1").state, InstanceState::Blocked);
  EXPECT_EQ(graph->problems, (std::vector<Problem>{{"first", "failed while planning: bad json"},
                                                   {"reads_paid", "an at: plan step reads something only a run produces"}}));

  // A fresh request, since planning adds results to the one it is given and `first` has to be run
  // anew here.
  PlanningRequest again{f.inputs_view(), {}, std::nullopt, std::nullopt};
  ScriptedRunner refusing;
  refusing.refuse = "first#1";
  // An error from the runner differs from a failed step: there is no graph at all, only the
  // runner's message.
  auto refused = plan_workflow(again, &refusing, cache);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the runner broke");
}

TEST(PlanWorkflow, ACeilingFromTheFlagElseTheWorkflowElseTheProject) {
  struct Case {
    std::optional<Usd> flag;
    bool workflow_budget;
    std::optional<Usd> project;
    std::optional<Usd> expected;
  };
  // Each row takes away the source that won the row before, down to no ceiling. In the first row
  // the flag's 5 dollars lie between the workflow's 2.5 and the project's 9, so a rule that took
  // the lowest or the highest amount would fail.
  const std::vector<Case> cases = {
      {Usd{5'000'000}, true, Usd{9'000'000}, Usd{5'000'000}},
      {std::nullopt, true, Usd{9'000'000}, Usd{2'500'000}},
      {std::nullopt, false, Usd{9'000'000}, Usd{9'000'000}},
      {std::nullopt, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    PlanFixture f;
    f.workflow = workflow_text(c.workflow_budget ? R"(
zu: workflow/v1
id: budget
title: Budget
budget: {max_usd: 2.5}
steps: {a: {uses: zu/files.copy@1, with: {file: x}}}
)"
                                               : R"(
zu: workflow/v1
id: budget
title: Budget
steps: {a: {uses: zu/files.copy@1, with: {file: x}}}
)");
    // The last two members are the flag's ceiling and the project's budget, in that order; the
    // workflow's budget comes from its own text, where 2.5 becomes 2'500'000.
    PlanningRequest request{f.inputs_view(), {}, c.flag, c.project};
    NoCache cache;
    auto graph = plan_workflow(request, nullptr, cache);
    ASSERT_TRUE(graph);
    EXPECT_EQ(graph->ceiling, c.expected);
  }
}

TEST(PlanWorkflow, TheCachedSetHoldsKnownIdentitiesThatMayRun) {
  PlanFixture f;
  f.set_routes({{"image.generate", "fast@test"}});
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: cached
title: Cached
steps:
  a: {uses: zu/image.generate@1, with: {prompt: a fox}}
  b: {uses: zu/files.copy@1, with: {file: "${{ steps.a.outputs.image }}"}}
  c: {uses: zu/image.generate@1, with: {prompt: a cat}}
  d: {uses: zu/image.generate@1, if: "${{ steps.a.outputs.image }}", with: {prompt: a dog}}
  e: {uses: zu/files.copy@1, with: {file: ./gone.png}}
)");
  PlanningRequest request{f.inputs_view(), {}, std::nullopt, std::nullopt};
  CountingCache cache;
  // c#1 is left out, so being asked about and being held can be told apart. d#1 has a condition
  // that is still open, but its prompt is known, so it has an identity to look up and might yet
  // run.
  cache.held = {"a#1", "d#1"};
  auto graph = plan_workflow(request, nullptr, cache);
  ASSERT_TRUE(graph);
  // b waits on a (no identity) and e is absent: neither is asked about.
  EXPECT_EQ(cache.asked, (std::vector<std::string>{"a#1", "c#1", "d#1"}));
  // c#1 was asked about but is not held, so it does not appear.
  EXPECT_EQ(graph->cached, (PendingSet{"a#1", "d#1"}));
}

TEST(PlanWorkflow, AWorkflowWithoutPlanTimeStepsIsExpandedOnce) {
  for (const bool with_runner : {true, false}) {
    PlanFixture f;
    f.workflow = workflow_text(R"(
zu: workflow/v1
id: once
title: Once
steps:
  a: {uses: zu/files.copy@1, with: {file: x}}
  b: {uses: zu/files.copy@1, with: {file: y}}
)");
    PlanningRequest request{f.inputs_view(), {}, std::nullopt, std::nullopt};
    ScriptedRunner runner;
    NoCache cache;
    ASSERT_TRUE(plan_workflow(request, with_runner ? &runner : nullptr, cache));
    // Two steps, each type resolved once, make 2; a second expansion would push the count higher.
    // Having a runner at hand must not cause one when there is no at: plan step.
    EXPECT_EQ(f.lookup->resolutions, 2);
    EXPECT_TRUE(runner.ran.empty());
  }
}

TEST(PlanWorkflow, RepeatedProblemsAreListedOnce) {
  PlanFixture f;
  // The check is the constant false, so the assertion already fails during planning, with no
  // result needed.
  f.workflow = workflow_text(R"(
zu: workflow/v1
id: twice
title: Twice
steps:
  a:
    uses: zu/files.copy@1
    with: {file: x}
    assert: [{check: false, message: never}]
)");
  PlanningRequest request{f.inputs_view(), {}, std::nullopt, std::nullopt};
  NoCache cache;
  auto graph = plan_workflow(request, nullptr, cache);
  ASSERT_TRUE(graph);
  // The raw list keeps both reports, while `problems`, the list shown to the user, has the single
  // entry. The place is the step plus the position of the assertion within it.
  EXPECT_EQ(graph->expansion_problems.size(), 2u);
  EXPECT_EQ(graph->problems, (std::vector<Problem>{{"a.assert[0]", "never"}}));
}

}  // namespace
}  // namespace zu::core
