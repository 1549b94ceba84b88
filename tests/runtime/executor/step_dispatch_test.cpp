/*
 * Runs whole steps through the dispatcher and compares the returned result with the event log read
 * back from disk. A test takes a catalog context, adjusts it, and passes scripted fakes as the
 * roads, the host runner first and the paid caller second. The dispatch call gives its result once
 * the step has ended, so events can be read straight after it. Store and log live as long as the
 * rig: a second dispatch on the same rig can reuse stored results, and its events follow those of
 * the first.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/json/json.hpp"
#include "core/text/text.hpp"
#include "step_rig.hpp"

namespace zu::testing {
namespace {

// The retryable flag is set by hand on top of the node_error code; the cancel and the engine fault
// used further down keep whatever their own factories gave them.
rt::AttemptResult node_error(std::string text) {
  rt::AttemptResult r = rt::failed_attempt(std::move(text), rt::ErrorCode::node_error);
  r.retryable = true;
  return r;
}

// The spec is copied, changed and swapped in as a new pointer, so nothing is written through the
// shared one. The body was already chosen from the catalog type and stays as it was.
rt::InstanceContext engine_retry_context() {
  rt::InstanceContext context = StepRig::context("image.resize");
  auto spec = std::make_shared<core::NodeSpec>(*context.node_type);
  spec->retry = core::RetryMode::Engine;
  context.node_type = spec;
  return context;
}

// Five failures and then a success make six attempts, so five retry events stand between start and
// finish. Each error text has 21 + 600 = 621 characters, of which the event keeps 500.
TEST(DispatchStep, RetriesANodeErrorUnderEngineRetryThenFinishes) {
  StepRig rig;
  auto host = std::make_shared<ScriptedHostRunner>();
  for (int i = 0; i < 5; ++i) host->script.push_back(node_error("ValueError: bad size " + std::string(600, 'x')));
  host->script.push_back(rt::AttemptResult{});
  rt::InstanceContext context = engine_retry_context();
  auto result = rig.dispatch(context, {host, nullptr, {}});
  EXPECT_TRUE(result.outcome.finished());
  EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"node_started", "node_retry", "node_retry", "node_retry",
                                                   "node_retry", "node_retry", "node_finished"}));
  auto events = rig.events();
  // Index 0 is node_started, so the retry event at index n reports the failure of attempt n.
  EXPECT_EQ(events[1].at("attempt"), core::JsonValue(1));
  EXPECT_EQ(events[5].at("attempt"), core::JsonValue(5));
  EXPECT_EQ(core::character_count(events[1].at("error").as_text()), 500u);
  // Each attempt ran under the next number of the invocation, in a fresh folder removed after it.
  ASSERT_EQ(host->run_ids.size(), 6u);
  EXPECT_EQ(host->run_ids[0], std::string(StepRig::kInvocation) + "-1");
  EXPECT_EQ(host->run_ids[5], std::string(StepRig::kInvocation) + "-6");
  // The fake sets this flag only when the folder existed during the attempt and was named after
  // the run id.
  for (bool existed : host->folder_existed) EXPECT_TRUE(existed);
  EXPECT_FALSE(std::filesystem::exists(rig.store().root() / "work" / host->run_ids[5]));
}

TEST(DispatchStep, ClosingEventsByOutcome) {
  struct Case {
    const char* what;
    rt::AttemptResult answer;
    std::string last_event;
    core::JsonValue code;
    bool stopped;
  };
  rt::AttemptResult own_cancel = rt::failed_attempt("user pressed stop", rt::ErrorCode::cancelled);
  std::vector<Case> cases = {
      {"six node errors", node_error("E: boom"), "node_failed", "node_error", false},
      // A node's own cancel while nothing is stopped is a failure of the step, never a stop.
      {"the node's own cancel", own_cancel, "node_failed", "cancelled", false},
      {"an engine fault is never retried", rt::engine_fault_attempt("disk gone"), "node_failed", "internal", false},
  };
  // A new rig for each case keeps the logs apart, so the last event and the retry count belong to
  // this case alone.
  for (auto& c : cases) {
    StepRig rig;
    auto host = std::make_shared<ScriptedHostRunner>();
    // A script of one answer repeats it. With the node error, attempts 1 to 5 each log a retry and
    // the sixth closes the step as failed.
    host->script = {c.answer};
    auto result = rig.dispatch(engine_retry_context(), {host, nullptr, {}});
    auto events = rig.events();
    EXPECT_EQ(events.back().at("event"), core::JsonValue(c.last_event)) << c.what;
    EXPECT_EQ(events.back().at("code"), c.code) << c.what;
    EXPECT_EQ(result.stopped, c.stopped) << c.what;
    std::size_t retries = std::count_if(events.begin(), events.end(),
                                        [](const auto& e) { return e.at("event").as_text() == "node_retry"; });
    EXPECT_EQ(retries, c.code == core::JsonValue("node_error") ? 5u : 0u) << c.what;
  }
}

// With admission closed beforehand, the step logs its start and nothing more: a stopped step gets
// no closing event here. The script would have finished the step, so the empty run_ids shows the
// host was not asked.
TEST(DispatchStep, AdmissionRefusedIsTheStoppedResult) {
  StepRig rig;
  rig.services()->admission->close_admission();
  auto host = std::make_shared<ScriptedHostRunner>();
  host->script = {rt::AttemptResult{}};
  auto result = rig.dispatch(StepRig::context("image.resize"), {host, nullptr, {}});
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.outcome.text, "cancelled");
  EXPECT_EQ(rig.kinds(), std::vector<std::string>{"node_started"});
  EXPECT_TRUE(host->run_ids.empty());
}

TEST(DispatchStep, CapabilityMissThenHitWithCostLast) {
  StepRig rig;
  auto caller = std::make_shared<ScriptedCaller>();
  caller->answer = rig.answer({{"image", "image/png", "picture"}}, *core::parse_json(R"({"facts":{"seed":3}})"));
  core::FileRef image = caller->answer->files.at("image");
  // The caller books the charge on the step's tally itself; the answer it returns carries no cost.
  // The amount is in millionths of a dollar, so 40000 reads as 0.04 below.
  caller->charge_step = true;
  caller->charge = core::Usd{40000};
  rt::InstanceContext context = StepRig::context("image.generate");
  // Reuse goes by this identity. Without it no result record would be kept, and the second
  // dispatch could not be a hit.
  context.result_identity = std::string(64, 'f');
  std::vector<rt::PlacedFile> placed;
  auto place = [&](const rt::PlacedFile& f) -> std::expected<void, std::string> {
    placed.push_back(f);
    return {};
  };
  auto first = rig.dispatch(context, {nullptr, caller, {}}, place);
  ASSERT_TRUE(first.outcome.finished()) << first.outcome.text.value_or("");
  auto second = rig.dispatch(context, {nullptr, caller, {}}, place);
  ASSERT_TRUE(second.outcome.finished());
  EXPECT_EQ(caller->calls.load(), 1);
  auto events = rig.events();
  // Two dispatches write a start and a closing event each, so the cache facts sit at indexes 1 and
  // 3.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].at("cache"), core::JsonValue("miss"));
  EXPECT_EQ(events[3].at("cache"), core::JsonValue("hit"));
  // The log writes members in canonical order; the outcome keeps cost_usd last.
  const auto& facts = second.outcome.facts;
  EXPECT_EQ((facts.end() - 1)->first, "cost_usd");
  EXPECT_EQ(core::canonical_json((facts.end() - 1)->second), "0.04");
  // The hit places its file too: one placement per dispatch, though the paid call was made once.
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0].digest, image.digest);
  EXPECT_EQ(rig.services()->open_calls()->count(), 0u);
}

TEST(DispatchStep, CapabilityTimeLimitAbnormalEndAndNoImplementation) {
  StepRig rig(4);
  auto waits = std::make_shared<ScriptedCaller>();
  waits->wait_for_stop = true;
  rt::InstanceContext context = StepRig::context("image.generate");
  // The caller would wait until its stop is signalled, so it is the limit of 0.05 seconds that
  // ends this step.
  context.timeout_s = 0.05;
  auto timed = rig.dispatch(context, {nullptr, waits, {}});
  EXPECT_EQ(timed.outcome.text, "ran past 0.05 seconds");
  // The result may be back before the call has noticed its stop, so both conditions are polled
  // instead of being checked once.
  EXPECT_TRUE(rt::testing::eventually([&] { return waits->saw_stop.load(); }));
  EXPECT_TRUE(rt::testing::eventually([&] { return rig.services()->open_calls()->count() == 0; }));

  auto throws = std::make_shared<ScriptedCaller>();
  throws->throw_instead = true;
  auto failed = rig.dispatch(StepRig::context("image.generate", "t#1"), {nullptr, throws, {}});
  ASSERT_TRUE(failed.outcome.text);
  // A match at position 0 tests the prefix only, which leaves the exception's own text after the
  // colon open.
  EXPECT_EQ(failed.outcome.text->rfind("the engine failed while making the call of t#1: ", 0), 0u);
  EXPECT_EQ(failed.fault, failed.outcome.text);

  auto none = rig.dispatch(StepRig::context("video.probe", "v#1"), {nullptr, nullptr, {}});
  EXPECT_EQ(none.outcome.text, "zu/video.probe@1 has no implementation yet");
  auto events = rig.events();
  EXPECT_EQ(events[1].at("code"), core::JsonValue(nullptr));
  EXPECT_EQ(events[3].at("code"), core::JsonValue("internal"));
  EXPECT_EQ(events[5].at("error"), core::JsonValue("zu/video.probe@1 has no implementation yet"));
}

TEST(DispatchStep, SelectSkipsAndAPickedTakeMustStillBeProduced) {
  StepRig rig;
  rt::InstanceContext select = StepRig::context("select");
  auto skipped = rig.dispatch(select, {});
  EXPECT_TRUE(skipped.outcome.skipped());

  auto caller = std::make_shared<ScriptedCaller>();
  caller->answer = rig.answer({{"image", "image/png", "other picture"}});
  rt::InstanceContext picked = StepRig::context("image.generate", "p#2");
  // The rig's contexts carry take 1 whatever the id says, so the take has to be set to agree with
  // p#2.
  picked.take = {2};
  picked.picked_digest = std::string(64, '9');
  auto refused = rig.dispatch(picked, {nullptr, caller, {}});
  EXPECT_EQ(refused.outcome.text, "take 2 of p no longer produces the picked result " + std::string(64, '9') +
                                      "; pick a take again");
  auto events = rig.events();
  EXPECT_EQ(events[1].at("event"), core::JsonValue("node_skipped"));
  EXPECT_EQ(events[3].at("event"), core::JsonValue("node_failed"));
  EXPECT_EQ(events[3].at("code"), core::JsonValue(nullptr));
}

// A select may choose a project file bound as a workflow input, which no other road has stored: it is
// stored then, so the run folder can be given it. One that cannot be read fails the step.
TEST(DispatchStep, SelectStoresTheProjectFileItChooses) {
  StepRig rig;
  const std::filesystem::path local = rig.root() / "fallback.png";
  std::ofstream(local) << "fallback bytes";
  core::FileRef fallback;
  fallback.digest = core::sha256_hex("fallback bytes");
  fallback.size = 14;
  fallback.kind = "image/png";
  fallback.name = "./inputs/fallback.png";
  fallback.path = local.string();
  // The file must be absent from the store at this point, or the later success would not show that
  // the dispatch stored it.
  ASSERT_FALSE(rt::has_stored_file(rig.store(), fallback.digest, fallback.size));
  rt::InstanceContext select = StepRig::context("select", "pick#1");
  select.with = {{"first_of", core::Value(core::ValueList{core::Value::missing(), core::Value(fallback)})}};
  std::vector<std::string> placed;
  // This placer refuses a file the store does not hold, so the test also fixes the order: store
  // first, place second.
  auto place = [&](const rt::PlacedFile& file) -> std::expected<void, std::string> {
    if (!rt::has_stored_file(rig.store(), file.digest, 14)) return std::unexpected("cannot place " + file.place + ": no such file");
    placed.push_back(file.place);
    return {};
  };
  auto chosen = rig.dispatch(select, {}, place);
  ASSERT_TRUE(chosen.outcome.finished()) << chosen.outcome.text.value_or("");
  EXPECT_FALSE(chosen.fault) << *chosen.fault;
  EXPECT_EQ(placed, std::vector<std::string>{"files/pick/value.png"});

  // A new digest is needed along with the missing path, because the first one is in the store by
  // now.
  fallback.path = (rig.root() / "gone.png").string();
  fallback.digest = core::sha256_hex("gone");
  select.with = {{"first_of", core::Value(core::ValueList{core::Value(fallback)})}};
  auto gone = rig.dispatch(select, {}, place);
  ASSERT_TRUE(gone.outcome.failed());
  EXPECT_EQ(gone.outcome.text->rfind("./inputs/fallback.png is not in the store, and its file cannot be read: ", 0), 0u)
      << *gone.outcome.text;
}

}  // namespace
}  // namespace zu::testing
