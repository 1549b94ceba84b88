// Instances prepared from the plan, and one attempt run for planning from a plain thread.

#include <gtest/gtest.h>

#include "step_rig.hpp"

namespace zu::testing {
namespace {

// Turns a planned instance into something runnable, then runs single attempts outside any session.
// The helpers build a plan instance around a real built-in type, copying its spec and body from
// the registry, and the first test feeds such instances to prepare_step, both complete ones and
// ones with values still missing. The second test skips that stage: it hands ready contexts to
// run_plan_time_step and checks the outcome, the shortening of texts and that admission is given
// back after each attempt.
std::shared_ptr<const core::NodeType> builtin_type(const std::string& name) {
  const core::BuiltinType* type = core::find_builtin_type(name, 1);
  auto resolved = std::make_shared<core::NodeType>();
  resolved->uses = type->uses;
  resolved->identity = type->uses + ".1";
  resolved->origin = core::BuiltinOrigin{name, 1};
  resolved->body = type->body;
  resolved->spec = std::make_shared<core::NodeSpec>(type->spec);
  return resolved;
}

// A complete instance apart from its inputs, which each test adds through `with`. The id is the
// path plus the take, and its quoted key shows up unchanged in the refusal texts.
core::Instance instance(const std::string& name) {
  core::Instance i;
  i.id = "a['k'].b#2";
  i.path = "a['k'].b";
  i.step = "a.b";
  i.take = {2};
  i.uses = "zu/" + name + "@1";
  i.node_type = builtin_type(name);
  i.identity = std::string(64, 'd');
  i.key = "k";
  return i;
}

TEST(PrepareStep, CopiesThePlanAndRefusesWhatCannotRun) {
  StepRig rig;
  core::FileRef image = rig.stored_file("px", "i.png");
  core::Instance ready = instance("image.edit");
  ready.with = {{"image", core::Value(image)}, {"prompt", core::Value("x")}};
  rt::RunStepTables tables;
  tables.timeout_s = 30;
  tables.take_anchor = "anchor";
  auto prepared = rt::prepare_step(ready, tables);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->id, ready.id);
  // Made of the type's uses, "zu/image.edit@1", and the ".1" that builtin_type appends.
  EXPECT_EQ(prepared->type_identity, "zu/image.edit@1.1");
  EXPECT_EQ(prepared->timeout_s, 30.0);
  EXPECT_EQ(prepared->take_anchor, "anchor");
  EXPECT_EQ(prepared->key, "k");
  EXPECT_TRUE(std::holds_alternative<rt::StepBody::Capability>(prepared->body.v));
  // A single file is listed under its port with index 0, and its digest is what the read set
  // records.
  EXPECT_EQ(prepared->read_files, (rt::ReadSet{{"image/0", image.digest}}));

  core::Instance waiting = instance("image.edit");
  // One pending value sits inside a list and the other stands alone, and both wait on b#1. The
  // refusal has to look into the list, name b#1 once and sort the names.
  core::ValueList nested{core::Value::pending({std::string(64, 'a'), {"z#1", "b#1"}})};
  waiting.with = {{"prompt", core::Value("x")}, {"image", core::Value(nested)},
                  {"mask", core::Value::pending({std::string(64, 'b'), {"b#1", "c#1"}})}};
  EXPECT_EQ(rt::prepare_step(waiting, {}).error(), "a['k'].b#2 cannot run yet: it waits on b#1, c#1, z#1");
  core::Instance handle = instance("image.edit");
  // A bare handle carries no step names to wait on, so the refusal falls back to a general
  // wording.
  handle.with = {{"image", core::Value(core::StepHandle{7})}};
  EXPECT_EQ(rt::prepare_step(handle, {}).error(), "a['k'].b#2 cannot run yet: it waits on a value no step produces");

  core::Instance mislabelled = instance("image.resize");
  // The instance points to a const type, so a copy is changed. Only the origin differs; uses still
  // reads like a built-in, which shows that the origin decides.
  auto type = std::make_shared<core::NodeType>(*mislabelled.node_type);
  type->origin = core::ProjectOrigin{"nodes/r.py", "r"};
  mislabelled.node_type = type;
  EXPECT_EQ(rt::prepare_step(mislabelled, {}).error(), "zu/image.resize@1 is a project type, not a built-in");
}

TEST(PlanTimeStep, RunsOneAttemptFromAPlainThreadAndReleasesItsAdmission) {
  StepRig rig(1);
  rt::InstanceContext select = StepRig::context("select", "pick#1");
  // The null is passed over and "b" is taken, so the chosen index is 1, counted from zero.
  select.with = {{"first_of", core::Value(core::ValueList{core::Value(nullptr), core::Value("b")})}};
  auto context = std::make_shared<const rt::InstanceContext>(select);
  // Each round uses the same rig and context, so an admission kept by one attempt would be in the
  // way of the next.
  for (int i = 0; i < 3; ++i) {
    rt::AttemptResult result = rt::run_plan_time_step(rig.executor(), rig.services(), context, rt::StopSignal(), {});
    ASSERT_TRUE(result.outcome.finished());
    EXPECT_EQ(result.outcome.outputs.at("value").as_text(), "b");
    EXPECT_EQ(result.outcome.facts.at("chosen"), core::JsonValue(1));
  }
  // Its texts come shortened.
  rt::StepRoads roads;
  roads.shorten = [](std::string text) { return "short: " + text; };
  auto none = std::make_shared<const rt::InstanceContext>(StepRig::context("video.probe", "v#1"));
  rt::AttemptResult failed = rt::run_plan_time_step(rig.executor(), rig.services(), none, rt::StopSignal(), roads);
  EXPECT_EQ(failed.outcome.text, "short: zu/video.probe@1 has no implementation yet");
  // Nothing was left admitted: closing admission now refuses the next attempt, it does not wait.
  rig.services()->admission->close_admission();
  rt::AttemptResult refused = rt::run_plan_time_step(rig.executor(), rig.services(), context, rt::StopSignal(), {});
  EXPECT_EQ(refused.outcome.text, "the run was stopped");
  // Refused admission reads as a cancelled run, with the same text a stop gives.
  EXPECT_EQ(refused.code, rt::ErrorCode::cancelled);
}

}  // namespace
}  // namespace zu::testing
