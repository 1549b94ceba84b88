// A node's `capability` requests through the session: the answer staged for the node, failures
// answered by their kind, and a stop that ends the node's wait at once while the paid call settles.

#include <gtest/gtest.h>

#include <thread>

#include "runtime/step_attempt/run_file_table.hpp"
#include "session_rig.hpp"

namespace zu::testing {
namespace {

// A well-formed request. The caller receives the inner `request` object and the capability name,
// as the first test checks.
constexpr const char* kAsk = R"({"run_id":"0123456789abcdef-1","capability":"image.edit","request":{"prompt":"x"}})";

// Follows one answer through the session: the caller returns a file, a cost and data, and the
// session enters the file in the run's file table and writes the rest as the JSON the node reads.
TEST(NodeCapability, AnswerIsStagedAndWritten) {
  auto caller = std::make_shared<ScriptedCaller>();
  SessionRig rig(StepRig::context("image.resize"), {}, caller);
  // These 20 bytes are not a PNG, so picture facts cannot be read from them. The call still
  // succeeds: the facts fall back to size and kind, and one warning line names the file.
  core::FileRef out = rig.stored_file("not really a picture", "out.png", "image/png");
  rt::CapabilityCallResult result;
  result.key = std::string(64, 'k');
  // Usd counts millionths of a dollar: 1500 is written as 0.0015.
  result.cost_usd = core::Usd{1500};
  result.files.insert_or_assign("image", out);
  result.data = json(R"({"seed":7})");
  caller->answer = result;
  auto answer = rig.ask("capability", kAsk);
  ASSERT_TRUE(answer.has_value()) << answer_text(answer);
  const core::JsonObject& written = answer->as_object();
  std::vector<std::string> members;
  for (const auto& [name, value] : written) members.push_back(name);
  // Compared as a list, so the order of the members is checked as well as their names.
  EXPECT_EQ(members, (std::vector<std::string>{"key", "cached", "cost_usd", "files", "data"}));
  EXPECT_EQ(core::canonical_json(written.at("cost_usd")), "0.0015");
  const core::JsonObject& image = written.at("files").as_object().at("image").as_object();
  // The node is given the path of the file in the store, found by its digest.
  EXPECT_EQ(image.at("path").as_text(), rt::digest_path(rig.store(), out.digest)->native());
  EXPECT_EQ(core::canonical_json(image.at("facts")), R"({"bytes":20,"kind":"image/png"})");
  EXPECT_TRUE(rig.files->lookup_run_file(out.digest).has_value()) << "the node may name the answer's file";
  ASSERT_EQ(rig.lines->lines().size(), 1u);
  EXPECT_TRUE(rig.lines->lines()[0].starts_with("warning: out.png: its file facts cannot be read"));
  EXPECT_EQ(caller->requests, (std::vector<std::string>{R"({"prompt":"x"})"}));
  EXPECT_EQ(caller->capabilities, (std::vector<std::string>{"image.edit"}));
  // The call has been counted down again by the time the answer is returned.
  EXPECT_EQ(rig.services()->open_calls()->count(), 0u);

  // An answer without a cost, marked as cached. The cost_usd member is still written, as null
  // rather than 0, so a node can read it without testing for its presence.
  caller->answer = rt::CapabilityCallResult{std::nullopt, std::string(64, 'k'), {}, core::JsonValue(), true};
  auto free = rig.ask("capability", kAsk);
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(free->as_object().at("cost_usd").is_null());
  EXPECT_EQ(free->as_object().at("cached"), core::JsonValue(true));
}

TEST(NodeCapability, FailuresAnswerByTheirKind) {
  auto caller = std::make_shared<ScriptedCaller>();
  SessionRig rig(StepRig::context("image.resize"), {}, caller);
  // The extra member "x" is enough for a refusal, and the call count shows that the caller was not
  // reached.
  EXPECT_TRUE(answer_text(rig.ask("capability", R"({"run_id":"0123456789abcdef-1","capability":"a","request":{},"x":1})"))
                  .starts_with("-32602 capability: "));
  EXPECT_EQ(caller->calls.load(), 0);
  {
    // A request that is not an object is refused before any call, still naming the call it was: its
    // capability, and its route where the step has one for it.
    rt::InstanceContext routed = StepRig::context("image.resize");
    core::Route route;
    route.capability = "image.edit";
    route.model = "m";
    route.provider = "p";
    // The step has a route for image.edit and none for image.generate, so the two refusals below
    // differ in their data: the first adds "route":"m@p", the model and provider joined by '@',
    // and the second names the capability alone.
    routed.routes.insert({"image.edit", rt::StepRoute{std::make_shared<const core::Route>(route), "f"}});
    SessionRig malformed(std::move(routed), {}, caller);
    const std::string refused = "-32602 capability: it holds the number 5 where an object belongs data ";
    EXPECT_EQ(answer_text(malformed.ask(
                  "capability", R"({"run_id":"0123456789abcdef-1","capability":"image.edit","request":5})")),
              refused + R"({"capability":"image.edit","route":"m@p"})");
    EXPECT_EQ(answer_text(malformed.ask(
                  "capability", R"({"run_id":"0123456789abcdef-1","capability":"image.generate","request":5})")),
              refused + R"({"capability":"image.generate"})");
    EXPECT_EQ(caller->calls.load(), 0);
  }

  core::JsonObject data;
  data.insert_or_assign("capability", "image.edit");
  // A coded failure passes through unchanged: its code, message and data reach the node, and the
  // session records no fault.
  caller->answer = std::unexpected(rt::CallFailure::coded(
      rt::rpc_error_with_data(rt::rpc_error_new(rt::ErrorCode::ceiling_exceeded, "over the ceiling"), core::JsonValue(data))));
  EXPECT_EQ(answer_text(rig.ask("capability", kAsk)), R"(-32014 over the ceiling data {"capability":"image.edit"})");
  EXPECT_FALSE(rig.session->session_lock_take().has_value()) << "a coded failure is the node's, not a fault";

  // An internal failure answers -32099 and is also kept as the session's fault, which is read
  // further down.
  caller->answer = std::unexpected(rt::CallFailure::internal("the ledger broke"));
  EXPECT_EQ(answer_text(rig.ask("capability", kAsk)), "-32099 the ledger broke");
  // An exception from the caller is turned into the same code, with a text of its own. It comes
  // second, so the fault kept is still "the ledger broke".
  caller->throw_instead = true;
  std::string thrown = answer_text(rig.ask("capability", kAsk));
  EXPECT_TRUE(thrown.starts_with("-32099 a paid call stopped inside the engine: ")) << thrown;
  EXPECT_EQ(rig.session->session_lock_take(), "the ledger broke") << "only the first fault is kept";
  EXPECT_EQ(rig.services()->open_calls()->count(), 0u) << "the task counts down however it ends";
}

// The caller holds its call open until `release` is raised, which lets the test look at the moment
// when the node has its answer and the call has not ended.
TEST(NodeCapability, StopEndsTheWaitAtOnceAndTheCallStillSettles) {
  auto caller = std::make_shared<HeldCaller>();
  SessionRig rig(StepRig::context("image.resize"), {}, caller);
  // The request blocks until it is answered, so it runs on another thread. The loop after it waits
  // for the call to begin; a stop sent earlier could arrive before there was any call to count.
  auto waiting = std::async(std::launch::async, [&] { return rig.ask("capability", kAsk); });
  while (!caller->started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.services()->open_calls()->count(), 1u);
  rig.session->stop_session();
  // The bound is generous for slow machines; since the caller has not been released, an answer
  // within it can only come from the stop.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answer_text(waiting.get()), "-32002 the run was stopped");
  EXPECT_FALSE(caller->settled) << "the node's answer does not wait for the call";
  EXPECT_EQ(rig.services()->open_calls()->count(), 1u) << "the call is still open";
  caller->release.raise();
  // The call settles on the executor's threads, so `settled` is read only after the count of open
  // calls has dropped to zero. The counter is held by the coroutine's lambda through its own
  // capture.
  rt::testing::run_on(rig.executor(), [counter = rig.services()->open_calls()]() -> boost::asio::awaitable<void> {
    rt::IdleWait idle = rt::wait_until_idle(counter->subscribe());
    co_await std::move(idle);
  });
  EXPECT_TRUE(caller->settled);
}

}  // namespace
}  // namespace zu::testing
