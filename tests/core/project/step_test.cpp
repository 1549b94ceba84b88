// Reading declared steps: every key, the nested values, and the refusals with their paths.

#include <gtest/gtest.h>

#include "core/project/step.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using testing::message_of;
using testing::Y;

// Turns YAML snippets into Step values and checks the members, defaults and refusals. This helper
// reads one snippet as the step `x` of `f.yaml`, which is why messages begin with `f.yaml:
// steps.x`. A group's steps are read by the same rules to any depth shown here, each level adding
// to the path. Reading stops at the first fault, so the fixed order in which keys are read decides
// which message comes back.
Result<Step> step(std::string_view yaml, std::string_view name = "x") {
  static const FieldPath steps("steps");
  const JsonValue v = Y(yaml);
  const std::string key(name);
  return read_step("f.yaml", v, steps.member(key));
}

TEST(ReadStep, EveryKeyOfANodeStep) {
  // The keys are set together to show that each one is read, not that the step makes sense as a
  // whole. Reading does not apply the rules on combinations: check_step_shapes would refuse takes:
  // on an at: plan step, but read_step accepts it.
  auto s = step(R"(
uses: zu/image.generate@1
with: {prompt: "${{ inputs.p }}", size: 3}
if: "${{ inputs.go }}"
needs: [a, b]
for_each: [1, 2]
as: shot
key: "${{ shot }}"
max: 4
judges: other
on_reject: skip
takes: 3.0
pick: {best: {by: "${{ s }}", order: highest}}
assert: [{check: true, message: m}]
at: plan
budget: {max_usd: 0.5}
concurrency: 2
route: gpt-image-1@openai
requires: [transparent_background]
independent_of: draw
view: "{{ x }}"
timeout: 90
title: T
description: D
)");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->uses, "zu/image.generate@1");
  EXPECT_FALSE(s->steps);
  ASSERT_EQ(s->with.size(), 2u);
  EXPECT_EQ(s->with.begin()->first, "prompt");
  // The condition is kept as a raw JSON value with its template unevaluated; `max` below is kept
  // raw too.
  EXPECT_EQ(*s->if_, JsonValue("${{ inputs.go }}"));
  EXPECT_EQ(s->needs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*s->for_each, Y("[1, 2]"));
  EXPECT_EQ(s->as, "shot");
  EXPECT_EQ(s->key, "${{ shot }}");
  EXPECT_EQ(*s->max, JsonValue(4));
  EXPECT_EQ(s->judges, "other");
  EXPECT_EQ(s->on_reject.kind, OnRejectKind::Skip);
  EXPECT_EQ(s->takes, 3u);
  EXPECT_EQ(s->pick, (Pick{PickKind::Best, KeepBest{"${{ s }}", KeepOrder::Highest}}));
  ASSERT_EQ(s->assert_.size(), 1u);
  // The member is a flag: the text `plan` becomes true.
  EXPECT_TRUE(s->at);
  // Half a dollar is 500,000 micro-dollars.
  EXPECT_EQ(s->budget, Usd{500'000});
  EXPECT_EQ(s->concurrency, 2u);
  EXPECT_EQ(s->route, "gpt-image-1@openai");
  EXPECT_EQ(s->requires_, (std::vector<std::string>{"transparent_background"}));
  // A single name is accepted in place of a list and becomes a list of one.
  EXPECT_EQ(s->independent_of, (std::vector<std::string>{"draw"}));
  EXPECT_EQ(s->view, StepView(std::string("{{ x }}")));
  EXPECT_EQ(s->timeout, 90.0);
  EXPECT_EQ(s->title, "T");
  EXPECT_EQ(s->description, "D");
}

TEST(ReadStep, DefaultsAndNulls) {
  // A null reads like a missing key, so each of these members ends up with its default: `as`
  // becomes item, and view becomes false.
  auto s = step("{uses: zu/x@1, independent_of: null, view: null, on_reject: null, as: null, steps: null}");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->as, "item");
  EXPECT_TRUE(s->independent_of.empty());
  EXPECT_EQ(s->view, StepView(false));
  EXPECT_EQ(s->on_reject, OnReject{});
  EXPECT_FALSE(s->pick || s->regenerate || s->takes || s->timeout || s->matrix || s->for_each || s->steps);
  // The match is exact: neither PLAN in capitals nor a boolean true sets the flag, and neither is
  // refused here.
  for (std::string_view at : {"{uses: zu/x@1, at: PLAN}", "{uses: zu/x@1, at: true}", "{uses: zu/x@1}"})
    EXPECT_FALSE(step(at)->at) << at;
  EXPECT_EQ(step("{uses: zu/x@1, view: true}")->view, StepView(true));
}

TEST(ReadStep, NestedValues) {
  // The keep_best mapping gives no order, so the value below expects Lowest.
  auto judge = step(R"({uses: zu/j@1, judges: d, on_reject: {regenerate: {max: 3, then: {keep_best: {by: "${{ q }}"}}, feedback: true}}})");
  ASSERT_TRUE(judge) << judge.error().message;
  ASSERT_EQ(judge->on_reject.kind, OnRejectKind::Regenerate);
  const Regeneration& r = *judge->on_reject.regeneration;
  EXPECT_EQ(r.max, RegenerationMax(3u));
  EXPECT_EQ(r.then, (RegenerationThen{ThenKind::KeepBest, KeepBest{"${{ q }}", KeepOrder::Lowest}}));
  EXPECT_TRUE(r.feedback);
  EXPECT_FALSE(r.until);

  auto group = step(R"({regenerate: {max: "${{ inputs.n }}", until: "${{ ok }}", then: continue}, steps: {a: {uses: zu/a@1}, b: {steps: {c: {uses: zu/c@1}}}}})", "g");
  ASSERT_TRUE(group) << group.error().message;
  // The maximum is either a count or a template. The judge above holds the number 3; here the
  // template text is kept as it is.
  EXPECT_EQ(group->regenerate->max, RegenerationMax(std::string("${{ inputs.n }}")));
  EXPECT_EQ(group->regenerate->until, "${{ ok }}");
  EXPECT_EQ(group->regenerate->then.kind, ThenKind::Continue);
  ASSERT_TRUE(group->steps);
  ASSERT_EQ(group->steps->size(), 2u);
  EXPECT_EQ(group->steps->begin()->first, "a");
  // The step b is a group inside a group, which shows that reading goes on below the first level.
  const Step& b = *group->steps->at("b");
  ASSERT_TRUE(b.steps);
  EXPECT_EQ(b.steps->at("c")->uses, "zu/c@1");

  EXPECT_EQ(step("{uses: zu/x@1, takes: 2, pick: {best: {by: s}}}")->pick->best->order, KeepOrder::Lowest);
  EXPECT_EQ(step("{uses: zu/x@1, takes: 2, pick: first_accepted}")->pick->kind, PickKind::FirstAccepted);
}

TEST(ReadStep, RefusalsNameTheMemberAtFault) {
  const std::string digest(64, 'b');
  // A fault is placed at the member that should have been there, even if the file lacks it: an
  // empty pick is reported at pick.best, and an empty on_reject at on_reject.regenerate. Words
  // that need a mapping, such as a bare `best`, are unknown on their own. List items of a member
  // appear as .1, but positions inside free data appear as [0]. Data shaped like one of ZU's own
  // values, such as an object holding only `file` with a 64-character digest, is refused so the
  // two cannot be confused.
  const std::pair<std::string, std::string_view> cases[] = {
      {"[1]", "f.yaml: steps.x: expected a mapping"},
      {"{uses: zu/x@1, pick: best}", "f.yaml: steps.x.pick: unknown best"},
      {"{uses: zu/x@1, pick: {}}", "f.yaml: steps.x.pick.best: keep_best is a mapping"},
      {"{uses: zu/x@1, pick: {best: {order: highest}}}", "f.yaml: steps.x.pick.best.by: expected text"},
      {"{uses: zu/x@1, on_reject: retry}", "f.yaml: steps.x.on_reject: unknown retry"},
      {"{uses: zu/x@1, on_reject: {}}", "f.yaml: steps.x.on_reject.regenerate: a regeneration is a mapping"},
      {"{uses: zu/x@1, on_reject: 3}", "f.yaml: steps.x.on_reject.regenerate: a regeneration is a mapping"},
      {"{uses: zu/x@1, on_reject: {regenerate: null}}", "f.yaml: steps.x.on_reject.regenerate: expected a mapping"},
      {"{uses: zu/x@1, on_reject: {regenerate: {}}}", "f.yaml: steps.x.on_reject.regenerate.max: max is required"},
      {"{regenerate: {max: 2.5}}", "f.yaml: steps.x.regenerate.max: 2.5 is not a count"},
      {"{regenerate: {max: 2, then: later}}", "f.yaml: steps.x.regenerate.then: unknown later"},
      {"{regenerate: {max: 2, then: 3}}", "f.yaml: steps.x.regenerate.then.keep_best: keep_best is a mapping"},
      {"{regenerate: {max: 2, feedback: 1}}", "f.yaml: steps.x.regenerate.feedback: not a boolean"},
      {"{regenerate: {max: 2, until: 1}}", "f.yaml: steps.x.regenerate.until: expected text"},
      {"{regenerate: [2]}", "f.yaml: steps.x.regenerate: expected a mapping"},
      {"{uses: zu/x@1, view: 3}", "f.yaml: steps.x.view: a view is a boolean or a template"},
      {"{uses: zu/x@1, timeout: '90'}", "f.yaml: steps.x.timeout: a timeout is a number"},
      {"{uses: zu/x@1, independent_of: 3}", "f.yaml: steps.x.independent_of: expected a list"},
      {"{uses: zu/x@1, independent_of: [a, 3]}", "f.yaml: steps.x.independent_of.1: expected text"},
      {"{uses: 3}", "f.yaml: steps.x.uses: expected text"},
      {"{uses: zu/x@1, takes: -1}", "f.yaml: steps.x.takes: -1 is not a count"},
      {"{uses: zu/x@1, matrix: [a]}", "f.yaml: steps.x.matrix: expected a mapping"},
      {"{steps: [a]}", "f.yaml: steps.x.steps: a group's steps are a mapping"},
      {"{steps: {inner: {uses: 1}}}", "f.yaml: steps.x.steps.inner.uses: expected text"},
      {"{uses: zu/x@1, with: 3}", "f.yaml: steps.x.with: expected a mapping"},
      {"{uses: zu/x@1, budget: {}}", "f.yaml: steps.x.budget.max_usd: a budget names max_usd"},
      {"{uses: zu/x@1, with: {image: {file: " + digest + "}}}",
       "f.yaml: steps.x.with.image: an object holding only `file` in this shape is reserved for ZU's own values"},
      {"{uses: zu/x@1, for_each: [{missing: true}]}",
       "f.yaml: steps.x.for_each[0]: an object holding only `missing` in this shape is reserved for ZU's own values"},
      {"{uses: zu/x@1, matrix: {color: [{failed: oops}]}}",
       "f.yaml: steps.x.matrix.color[0]: an object holding only `failed` in this shape is reserved for ZU's own values"},
      // The keys are read in a fixed order: `with` before `uses`.
      {"{uses: 3, with: 3}", "f.yaml: steps.x.with: expected a mapping"},
  };
  for (const auto& [yaml, message] : cases) EXPECT_EQ(message_of(step(yaml)), message) << yaml;
}

TEST(ReadStepMap, FirstRefusalEndsTheRead) {
  // Both b and c are at fault, but the message names b alone, since the read ends there.
  const JsonValue v = Y("{a: {uses: zu/a@1}, b: {uses: 2}, c: {uses: 3}}");
  auto r = read_step_map("f.yaml", v, "steps");
  EXPECT_EQ(message_of(r), "f.yaml: steps.b.uses: expected text");
  const JsonValue ok = Y("{z: {uses: zu/a@1}, a: {uses: zu/b@1}}");
  auto map = read_step_map("f.yaml", ok, "steps");
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)->begin()->first, "z");  // document order, not sorted
}

}  // namespace
}  // namespace zu::core
