// The rules on step combinations, collected over the raw steps mapping.

#include <gtest/gtest.h>

#include "core/project/step_shapes.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using testing::Y;

// Runs the step combination rules over YAML snippets and compares the collected problems. The
// checker appends to a list instead of stopping at the first fault, goes down into groups, and
// builds each problem's path from the given prefix. It looks at raw values before they have been
// checked against the schema, so it must pass over shapes it does not understand. A step yields at
// most one problem in these tables, even when it breaks several rules.
std::vector<std::string> problems_of(std::string_view yaml) {
  std::vector<std::string> problems;
  check_step_shapes(Y(yaml), "steps", problems);
  return problems;
}

TEST(StepShapes, OneProblemPerStepInRuleOrder) {
  // The rules' own order decides which problem is told: the group with both `route` and `judges`
  // is reported for judges, though route is written first. For uses and steps a null counts as
  // absent, so two nulls mean the step has neither, while an empty steps mapping counts as present
  // and clashes with uses.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{draw: {uses: zu/image.generate@1, steps: {}}}",
       "steps.draw: a step has either uses: (a node type) or steps: (a group)"},
      {"{draw: {uses: null, steps: null}}", "steps.draw: a step has either uses: (a node type) or steps: (a group)"},
      {"{draw: {uses: zu/x@1, for_each: [1], matrix: {a: [1]}}}",
       "steps.draw: a step repeats over for_each: or matrix:, not both"},
      {"{batch: {steps: {a: {uses: zu/a@1}}, takes: 2}}", "steps.batch: takes: applies to a node step, not a group"},
      {"{batch: {steps: {a: {uses: zu/a@1}}, route: a@b, judges: x}}",
       "steps.batch: judges: applies to a node step, not a group"},
      {"{batch: {steps: {a: {uses: zu/a@1}}, at: plan}}", "steps.batch: at: applies to a node step, not a group"},
      {"{batch: {steps: {a: {uses: zu/a@1}}, with: {a: 1}}}", "steps.batch: with: applies to a node step, not a group"},
      {"{batch: {steps: {a: {uses: zu/a@1}}, regenerate: {max: 2}}}", "steps.batch: a group's regenerate: needs until:"},
      {"{draw: {uses: zu/x@1, regenerate: {max: 2}}}",
       "steps.draw: regenerate: on a step is written on its judge, as on_reject: { regenerate: ... }; a group "
       "takes regenerate: { max, until }"},
      {"{draw: {uses: zu/x@1, on_reject: skip}}", "steps.draw: on_reject: belongs on a judge (a step with judges:)"},
      {"{draw: {uses: zu/x@1, pick: manual}}", "steps.draw: pick: chooses among takes:, so it needs takes:"},
      {"{draw: {uses: zu/x@1, at: plan, takes: 1}}", "steps.draw: an at: plan step is free, local and deterministic"},
      {"{draw: {uses: zu/x@1, at: plan, route: a@b}}", "steps.draw: an at: plan step is free, local and deterministic"},
      {"{j: {uses: zu/j@1, judges: d, on_reject: {regenerate: {max: 3, until: \"${{ x }}\"}}}}",
       "steps.j: a judge's regenerate: ends on its own verdict; until: is for groups"},
  };
  for (const auto& [yaml, problem] : cases) EXPECT_EQ(problems_of(yaml), std::vector<std::string>{std::string(problem)}) << yaml;
}

TEST(StepShapes, CombinationsThatPass) {
  // These sit just beside the refusals. Null members and an empty `with` count as not given, as
  // does a blank `until` on a judge. An at: plan step may have takes: 0 but not 1, and any other
  // value of at: brings no such rule into play.
  for (std::string_view yaml : {
           "{a: {uses: zu/x@1, steps: null}}",
           "{a: {steps: {b: {uses: zu/x@1}}, takes: null}}",
           "{a: {steps: {b: {uses: zu/x@1}}, with: {}}}",
           "{a: {steps: {b: {uses: zu/x@1}}, with: null}}",
           "{a: {steps: {b: {uses: zu/x@1}}, regenerate: 3}}",  // not a mapping: left to the schema
           "{a: {steps: {b: {uses: zu/x@1}}, regenerate: {max: 2, until: x}}}",
           "{a: {uses: zu/x@1, on_reject: fail}}",
           "{a: {uses: zu/x@1, at: plan, takes: 0}}",
           "{a: {uses: zu/x@1, at: later, takes: 2}}",
           "{j: {uses: zu/j@1, judges: d, on_reject: {regenerate: {max: 3, until: ''}}}}",
           "{a: 3, b: [1]}",  // not mappings: the schema reports them
           "{}",
       })
    EXPECT_TRUE(problems_of(yaml).empty()) << yaml;
}

// The group batch has a judges: member, which is a fault on a group, yet no problem names it
// because steps inside it are already at fault. The rest come in document order, with the inner
// ones placed between first and last.
TEST(StepShapes, InnerProblemsFirstAndTheGroupItselfSpared) {
  auto problems = problems_of(R"(
first: {uses: zu/x@1, pick: manual}
batch:
  judges: x
  steps:
    draw: {uses: zu/x@1, pick: manual}
    deeper: {steps: {z: {uses: zu/z@1, steps: {}}}}
last: {uses: zu/x@1, on_reject: continue}
)");
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "steps.first: pick: chooses among takes:, so it needs takes:",
                          "steps.batch.steps.draw: pick: chooses among takes:, so it needs takes:",
                          "steps.batch.steps.deeper.steps.z: a step has either uses: (a node type) or steps: (a group)",
                          "steps.last: on_reject: belongs on a judge (a step with judges:)",
                      }));
}

}  // namespace
}  // namespace zu::core
