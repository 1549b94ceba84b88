/*
 * Checks the functions that prepare a step and settle its result by calling them directly, without
 * dispatching a step. The rig serves for its real store, its scratch folder and its catalog
 * contexts. Completing a result adds the cost fact and, when the context has an identity, saves a
 * record; reuse later rebuilds the result from that record if the files read and the files
 * produced still match. The remaining tests cover the choice of a select, readiness, the choice of
 * a body, the storing of input files and the removal of work folders.
 */
#include <gtest/gtest.h>

#include "runtime/executor/instance_context.hpp"
#include "runtime/executor/step_inputs.hpp"
#include "runtime/executor/step_results.hpp"
#include "runtime/store/step_output.hpp"
#include "step_rig.hpp"

namespace zu::testing {
namespace {

core::ValueObject with_first_of(core::ValueList items) {
  core::ValueObject with;
  with.insert({"first_of", core::Value(std::move(items))});
  return with;
}

// The chosen index counts the elements passed over as well: missing, failed and null take 0 to 2,
// so the first file is number 3. The second file is usable too but comes later, so it is ignored.
TEST(SelectFirstCandidate, ChoosesTheFirstUsableElementOrSkips) {
  core::FileRef a, b;
  a.digest = std::string(64, 'a');
  b.digest = std::string(64, 'b');
  struct Case {
    const char* what;
    std::optional<core::ValueObject> with;
    std::optional<std::uint64_t> chosen;
  };
  std::vector<Case> cases = {
      {"missing, failed and null passed over",
       with_first_of({core::Value::missing(), core::Value::failed("x"), core::Value(nullptr), core::Value(a), core::Value(b)}),
       3},
      {"a text is a candidate", with_first_of({core::Value("hi"), core::Value(a)}), 0},
      {"empty list", with_first_of({}), std::nullopt},
      {"nothing usable", with_first_of({core::Value::missing(), core::Value::failed("x")}), std::nullopt},
      {"first_of absent", core::ValueObject{}, std::nullopt},
  };
  for (const auto& c : cases) {
    rt::InstanceContext context = StepRig::context("select");
    // Every case fills this optional. An absent first_of is written as an empty object, so the
    // dereference holds.
    context.with = *c.with;
    rt::StepOutcome outcome = rt::select_first_candidate(context);
    if (!c.chosen) {
      EXPECT_TRUE(outcome.skipped()) << c.what;
      EXPECT_EQ(outcome.text, "no candidate exists") << c.what;
      EXPECT_TRUE(outcome.outputs.empty() && outcome.facts.empty()) << c.what;
      continue;
    }
    ASSERT_TRUE(outcome.finished()) << c.what;
    EXPECT_EQ(outcome.facts.at("chosen"), core::JsonValue(*c.chosen)) << c.what;
    // The index is the only fact of a select; unlike a completed paid step, it gets no cost_usd.
    EXPECT_EQ(outcome.facts.size(), 1u) << c.what;
    const core::Value& expected = c.with->at("first_of").as_list()[*c.chosen];
    EXPECT_TRUE(core::values_equal(outcome.outputs.at("value"), expected)) << c.what;
  }
}

TEST(CompleteStepResult, AJudgeMustReportAcceptOrReject) {
  StepRig rig;
  struct Case {
    core::JsonValue verdict;  // null: no verdict fact
    bool passes;
  };
  // The verdict has to be one of two exact texts: a capital letter, a boolean or no fact at all
  // fails the step.
  std::vector<Case> cases = {{"accept", true}, {"reject", true}, {"Accept", false}, {true, false}, {nullptr, false}};
  for (const auto& c : cases) {
    rt::InstanceContext context = StepRig::context("vision.review");
    core::JsonObject facts{{"score", 2}};
    // A null verdict leaves the fact out altogether, so that case tests a missing fact and not one
    // with a null value.
    if (!c.verdict.is_null()) facts.insert({"verdict", c.verdict});
    core::ValueObject outputs{{"out", core::Value("x")}};
    rt::AttemptResult result = rt::complete_step_result(rig.store(), context, outputs, facts, std::nullopt);
    if (c.passes) {
      EXPECT_TRUE(result.outcome.finished()) << core::canonical_json(c.verdict);
      continue;
    }
    ASSERT_TRUE(result.outcome.failed());
    EXPECT_EQ(result.outcome.text, "vision.review is a judge and reported no verdict");
    EXPECT_EQ(result.code, rt::ErrorCode::invalid_params);
    // A refused judge loses its outputs but keeps the facts it did report, here the score, and the
    // failure is not counted as an engine fault.
    EXPECT_TRUE(result.outcome.outputs.empty());
    EXPECT_EQ(result.outcome.facts.at("score"), core::JsonValue(2));
    EXPECT_FALSE(result.engine_fault);
  }
  // A type that is no judge needs no verdict.
  auto plain = rt::complete_step_result(rig.store(), StepRig::context("image.generate"), {}, {}, std::nullopt);
  EXPECT_TRUE(plain.outcome.finished());
}

TEST(CompleteStepResult, KeepsTheRecordWithoutCostAndReuseRebuildsIt) {
  StepRig rig;
  rt::InstanceContext context = StepRig::context("image.generate");
  context.result_identity = std::string(64, 'c');
  core::FileRef input = rig.stored_file("input bytes", "in.png");
  context.with.insert({"reference", core::Value(input)});
  // The read files are derived from the inputs, so they must be computed after the input is added
  // and again whenever it changes, as for the edited copy below.
  context.read_files = rt::instance_read_files(context.with);
  core::FileRef out = rig.stored_file("png bytes", "s/image");

  EXPECT_FALSE(rt::reuse_stored_result(rig.store(), context)) << "nothing stored yet";
  // The charge is in millionths of a dollar: 1234567 becomes the fact 1.234567, added after seed.
  rt::AttemptResult done = rt::complete_step_result(rig.store(), context, {{"image", core::Value(out)}},
                                                    {{"seed", 7}}, core::Usd{1234567});
  ASSERT_TRUE(done.outcome.finished()) << done.outcome.text.value_or("");
  EXPECT_TRUE(done.fresh);
  ASSERT_EQ(done.outcome.facts.size(), 2u);
  EXPECT_EQ((done.outcome.facts.begin() + 1)->first, "cost_usd");
  EXPECT_EQ(core::canonical_json(done.outcome.facts.at("cost_usd")), "1.234567");

  auto record = rt::load_result_record(rig.store(), *context.result_identity, context.read_files);
  ASSERT_TRUE(record);
  // The record keeps the cost in a field of its own, outside its facts, and reuse turns it back
  // into the cost_usd fact.
  EXPECT_FALSE(record->facts.contains("cost_usd"));
  EXPECT_EQ(record->type, "zu/image.generate@1");

  auto reused = rt::reuse_stored_result(rig.store(), context);
  ASSERT_TRUE(reused);
  EXPECT_FALSE(reused->fresh);
  EXPECT_EQ(reused->outcome.outputs.at("image").as_file().digest, out.digest);
  EXPECT_EQ(core::canonical_json(reused->outcome.facts.at("cost_usd")), "1.234567");

  // Other input files: the stored result is not this instance's.
  rt::InstanceContext edited = context;
  // The copy keeps the same result identity and the file keeps its name. Only the content differs,
  // so the refusal comes from the changed read files.
  edited.with["reference"] = core::Value(rig.stored_file("edited input", "in.png"));
  edited.read_files = rt::instance_read_files(edited.with);
  EXPECT_FALSE(rt::reuse_stored_result(rig.store(), edited));

  // An output file gone from the store: the step runs again.
  auto stored = rt::digest_path(rig.store(), out.digest);
  ASSERT_TRUE(stored);
  // This has to stay the last check, since the stored result cannot be reused once its output file
  // is gone.
  std::filesystem::remove(*stored);
  EXPECT_FALSE(rt::reuse_stored_result(rig.store(), context));
}

// Without a charge the cost fact is still present, as null. Without an identity there is no key to
// save under, so not even the results folder appears.
TEST(CompleteStepResult, CostFactIsNullWithoutChargeAndNoRecordWithoutIdentity) {
  StepRig rig;
  rt::InstanceContext context = StepRig::context("image.generate");
  auto done = rt::complete_step_result(rig.store(), context, {}, {{"a", 1}}, std::nullopt);
  ASSERT_TRUE(done.outcome.finished());
  EXPECT_TRUE(done.outcome.facts.at("cost_usd").is_null());
  EXPECT_FALSE(std::filesystem::exists(rig.store().root() / "results"));
}

TEST(CompleteStepResult, AnOutputThatIsNoStepOutputFailsWithoutRecord) {
  StepRig rig;
  rt::InstanceContext context = StepRig::context("image.generate");
  // The identity is set so that a record could be saved; its absence below is then due to the
  // failure.
  context.result_identity = std::string(64, 'd');
  auto done = rt::complete_step_result(rig.store(), context, {{"image", core::Value(true)}}, {}, std::nullopt);
  ASSERT_TRUE(done.outcome.failed());
  EXPECT_EQ(done.code, rt::ErrorCode::invalid_params);
  EXPECT_FALSE(rt::load_result_record(rig.store(), *context.result_identity, {}));
}

// The record is written by hand with a cost fact already in first place. Reuse overwrites the
// value 9 with the recorded charge, 2500000 millionths or 2.5, and does not move the fact to the
// end.
TEST(ReuseStoredResult, KeepsARecordedCostFactInItsPlace) {
  StepRig rig;
  rt::InstanceContext context = StepRig::context("image.generate");
  context.result_identity = std::string(64, 'e');
  rt::ResultRecord record;
  record.identity = *context.result_identity;
  record.type = context.type_identity;
  record.facts = {{"cost_usd", 9}, {"later", 1}};
  record.cost_usd = core::Usd{2500000};
  ASSERT_TRUE(rt::save_result_record(rig.store(), record));
  auto reused = rt::reuse_stored_result(rig.store(), context);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->outcome.facts.begin()->first, "cost_usd");
  EXPECT_EQ(core::canonical_json(reused->outcome.facts.at("cost_usd")), "2.5");
}

// One waiting value lies two lists deep, so the search has to descend into nested lists. The names
// from both values are merged, sorted and freed of duplicates: b, a and a, c become a, b, c.
TEST(InstanceContext, HeldBackWhileAValueWaits) {
  core::ValueIdentity late;
  late.pending = {"b#1", "a#1"};
  core::ValueIdentity other;
  other.pending = {"a#1", "c#1"};
  core::ValueObject with{{"x", core::Value(core::ValueList{core::Value(1), core::Value(core::ValueList{core::Value(late)})})},
                         {"y", core::Value(other)}};
  EXPECT_EQ(rt::instance_not_ready("s#1", with), "s#1 cannot run yet: it waits on a#1, b#1, c#1");
  // A bare step handle is not a usable value either, but it names nothing to wait for, hence the
  // other message.
  core::ValueObject steps{{"x", core::Value(core::StepHandle{3})}};
  EXPECT_EQ(rt::instance_not_ready("s#1", steps), "s#1 cannot run yet: it waits on a value no step produces");
  EXPECT_FALSE(rt::instance_not_ready("s#1", core::ValueObject{{"x", core::Value(1)}}));
}

TEST(InstanceContext, BodiesByKind) {
  EXPECT_EQ(std::get<rt::StepBody::Builtin>(StepRig::context("image.resize").body.v).uses, "zu/image.resize@1");
  EXPECT_EQ(std::get<rt::StepBody::Capability>(StepRig::context("image.generate").body.v).capability, "image.generate");
  // The context is kept in a variable because get_if returns a pointer into it, which must stay
  // valid for the check after it.
  const auto select = StepRig::context("select");
  const auto* engine = std::get_if<rt::StepBody::Engine>(&select.body.v);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->body, core::EngineBody::Select);
  EXPECT_TRUE(std::holds_alternative<rt::StepBody::None>(StepRig::context("video.probe").body.v));
  // These types are built by hand to contradict themselves: a project type with a Python body, a
  // built-in with a project body, and a paid type whose spec names no capability. Each must be
  // refused with an error text.
  core::NodeType project;
  project.origin = core::ProjectOrigin{"nodes/a.py", "A"};
  project.body = core::BodyKind::Python;
  EXPECT_EQ(rt::choose_step_body(project, "nodes/a.py#A").error(), "nodes/a.py#A is a project type, not a built-in");
  core::NodeType builtin;
  builtin.origin = core::BuiltinOrigin{"x", 1};
  builtin.body = core::BodyKind::Project;
  EXPECT_EQ(rt::choose_step_body(builtin, "zu/x@1").error(), "zu/x@1 is a built-in, not a project type");
  core::NodeType paid;
  paid.body = core::BodyKind::Capability;
  paid.spec = std::make_shared<core::NodeSpec>();
  EXPECT_EQ(rt::choose_step_body(paid, "zu/p@1").error(), "zu/p@1 is a paid type with no capability");
}

TEST(StoreStepInputFiles, StoredLocalAndChangedFiles) {
  StepRig rig;
  rt::InstanceContext context = StepRig::context("image.resize");
  // The port name comes from the type's first declared input, so the test does not depend on what
  // the catalog calls it.
  std::string input_port = context.node_type->inputs.begin()->first;
  auto local = rig.root() / "local.png";
  auto write = [&](std::string_view bytes) { std::ofstream(local, std::ios::binary) << bytes; };

  // Held by the store: the local copy is not read, even when it changed.
  core::FileRef held = rig.stored_file("held bytes", "held.png");
  held.path = local.string();
  write("something else");
  context.with = {{input_port, core::Value(held)}};
  rt::RunFileTable table;
  ASSERT_TRUE(rt::store_step_input_files(rig.store(), context, &table));
  auto entered = table.lookup_run_file(held.digest);
  ASSERT_TRUE(entered);
  // The table must point at the store's own copy, not at the local path, whose bytes no longer fit
  // the digest.
  EXPECT_EQ(entered->path, rt::digest_path(rig.store(), held.digest)->string());

  struct Case {
    std::optional<std::string> path;
    std::string digest;
    std::string message;
  };
  write("planned bytes");
  // One file has no local path and the other a path where nothing exists. The second message stops
  // at the colon because the reason after it is not fixed here.
  std::vector<Case> cases = {
      {std::nullopt, std::string(64, '1'), "gone.png is not in the store, and its file cannot be read: it has no local copy"},
      {(rig.root() / "absent.png").string(), std::string(64, '2'),
       "gone.png is not in the store, and its file cannot be read: "},
  };
  for (const auto& c : cases) {
    core::FileRef gone;
    gone.name = "gone.png";
    gone.digest = c.digest;
    gone.size = 3;
    gone.path = c.path;
    context.with = {{input_port, core::Value(gone)}};
    // The table is optional: a null pointer is passed here, and the refusal is still reported as a
    // plain failure, not a fault.
    auto refused = rt::store_step_input_files(rig.store(), context, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text.substr(0, c.message.size()), c.message);
    EXPECT_FALSE(refused.error().fault);
  }
}

// Entries of a folder without write permission cannot be deleted by an ordinary user, so removal
// has to restore that permission inside the tree. It must not do so through the link, which is why
// the target is read-only as well.
TEST(RemoveWorkFolder, RemovesReadOnlyTreesAndLeavesLinkTargetsAlone) {
  StepRig rig;
  auto work = rig.root() / "work-x";
  auto outside = rig.root() / "outside";
  std::filesystem::create_directories(work / "ro");
  std::filesystem::create_directories(outside);
  std::ofstream(work / "ro" / "f") << "x";
  std::filesystem::permissions(work / "ro" / "f", std::filesystem::perms::owner_read);
  // The folder is locked only after its file has been written, since a new file could not be
  // created in it afterwards.
  std::filesystem::permissions(work / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::filesystem::permissions(outside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::filesystem::create_directory_symlink(outside, work / "link");
  rt::remove_work_folder(work);
  // symlink_status looks at the path itself without following a link, so a link left in its place
  // would count as existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(work)));
  ASSERT_TRUE(std::filesystem::is_directory(outside));
  // A write bit here would mean that the removal had followed the link and changed the folder
  // behind it.
  EXPECT_EQ(std::filesystem::status(outside).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::none);
  // Permissions are given back so that no read-only folder is left under the rig's root.
  std::filesystem::permissions(outside, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace zu::testing
