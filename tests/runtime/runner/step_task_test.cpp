/*
 * Checks the message channel of a run and the tasks that report into it: the one that runs a step
 * and the one that watches for a signal. The task tests spawn the task on a real runtime, hand it
 * a sender, and block the test thread in wait_messages until the report arrives. A report can
 * arrive before its task has let go of what it holds, so they wait for the task with block_on
 * before they look at the admission or shut the runtime down.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../async/test_support.hpp"
#include "drive_rig.hpp"
#include "runtime/async/task.hpp"
#include "runtime/runner/drive/run_channel.hpp"
#include "runtime/runner/drive/step_task.hpp"

namespace zu::runtime {
namespace {

TEST(RunChannel, DeliversEverythingQueuedAndClosesWithTheLastSender) {
  RunChannelReceiver receiver;
  {
    RunChannelSender a = receiver.sender();
    RunChannelSender b = a;
    a.send(RunMessage{RunMessage::Code::WatcherEnded, std::nullopt});
    b.send(RunMessage{RunMessage::Code::StandInExited, std::nullopt});
    auto got = receiver.wait_messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, RunMessage::Code::WatcherEnded);
    EXPECT_EQ(got[1].code, RunMessage::Code::StandInExited);
    // With a gone, b is the last sender, and it moves into the thread's lambda. The wait below
    // therefore blocks for the late message instead of finding the channel closed, and after the
    // join no sender is left, so the final wait returns an empty batch.
    a.reset();
    std::thread late([b = std::move(b)]() mutable {
      b.send(RunMessage{RunMessage::Code::Step, StepReport{"x#1", new_step_failure("f"), std::nullopt, false}});
    });
    auto more = receiver.wait_messages();
    late.join();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].report->id, "x#1");
  }
  EXPECT_TRUE(receiver.wait_messages().empty()) << "no sender left: closed";
}

TEST(RunChannel, SendAfterTheReceiverWentIsDropped) {
  // Declared outside the block so that the sender outlives its receiver.
  std::optional<RunChannelSender> sender;
  {
    RunChannelReceiver receiver;
    sender = receiver.sender();
  }
  EXPECT_FALSE(sender->send(RunMessage{}));
}

// The order of the members matters: admission is created from stop, so stop has to be initialised
// first.
struct Admitted {
  StopSignal stop;
  std::shared_ptr<RunAdmission> admission = RunAdmission::create(stop, nullptr);
};

// Fills in only the id, which is all that the scripted work and the failure text need.
StepTask task_for(std::string id) {
  auto context = std::make_shared<InstanceContext>();
  context->id = std::move(id);
  StepTask task;
  task.context = context;
  return task;
}

TEST(StepTask, OneReportThenTheGuardIsReleased) {
  auto runtime = testing::start_runtime(2);
  Admitted a;
  RunChannelReceiver receiver;
  auto guard = a.admission->admit_work();
  ASSERT_TRUE(guard);
  std::shared_ptr<RunAdmission> admission = a.admission;
  // finish_run gives a value only when no guard is out. Asked from inside the work it has to come
  // back empty; asked again after the task ended it succeeds.
  StepWork work = [admission](StepTask t) -> boost::asio::awaitable<StepReport> {
    EXPECT_FALSE(admission->finish_run().has_value()) << "the guard is held while the work runs";
    co_return StepReport{t.context->id, StepOutcome{}, std::nullopt, false};
  };
  // The shared pointers keep the lambda copyable although the task and the guard are moved out of
  // them when it runs. For the same reason the body can be called only once.
  auto body = [t = std::make_shared<StepTask>(task_for("s#1")), work, g = std::make_shared<AdmissionGuard>(std::move(*guard)),
               s = receiver.sender()]() mutable { return run_step_task(std::move(*t), work, std::move(*g), std::move(s)); };
  auto handle = spawn_task(runtime->executor(), std::move(body));
  auto messages = receiver.wait_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].report->id, "s#1");
  EXPECT_TRUE(messages[0].report->outcome.finished());
  EXPECT_TRUE(block_on(runtime->executor(), std::move(handle)).has_value());
  EXPECT_TRUE(receiver.wait_messages().empty()) << "the task let its sender go";
  auto finished = a.admission->finish_run();
  ASSERT_TRUE(finished.has_value()) << "the guard went back with the task";
  EXPECT_TRUE(*finished);
  runtime->shutdown();
}

TEST(StepTask, WorkThatThrowsBecomesTheEngineFailure) {
  auto runtime = testing::start_runtime(1);
  Admitted a;
  RunChannelReceiver receiver;
  // The co_return is never reached, but it makes the lambda a coroutine. Without it the exception
  // would leave the plain call instead of the awaited work.
  StepWork work = [](StepTask) -> boost::asio::awaitable<StepReport> {
    throw std::logic_error("broken");
    co_return StepReport{};
  };
  auto guard = a.admission->admit_work();
  auto body = [t = std::make_shared<StepTask>(task_for("s#2")), work, g = std::make_shared<AdmissionGuard>(std::move(*guard)),
               s = receiver.sender()]() mutable { return run_step_task(std::move(*t), work, std::move(*g), std::move(s)); };
  auto handle = spawn_task(runtime->executor(), std::move(body));
  auto messages = receiver.wait_messages();
  ASSERT_EQ(messages.size(), 1u);
  const StepReport& report = *messages[0].report;
  EXPECT_TRUE(report.outcome.failed());
  // The text of the exception, "broken", does not show up here: the message is made from the
  // step's id and serves as both the outcome's text and the fault.
  EXPECT_EQ(report.outcome.text, std::optional<std::string>("the engine failed while running s#2"));
  EXPECT_EQ(report.fault, std::optional<std::string>("the engine failed while running s#2"));
  EXPECT_FALSE(report.stopped);
  (void)block_on(runtime->executor(), std::move(handle));
  runtime->shutdown();
}

TEST(SignalWatcher, AStopEndsItWithoutACancel) {
  auto runtime = testing::start_runtime(1);
  Admitted a;
  RunChannelReceiver receiver;
  // The slot holds the admission from the start, so a cancel would have something to act on and
  // the phase check at the end means something.
  ArmingSlot arming{a.admission};
  SignalWatcher watcher{std::make_shared<zu::testing::NoInterrupt>(), arming.subscribe(), a.stop, StopSignal(),
                        receiver.sender(), CancelSource::Signal};
  auto handle = spawn_task(runtime->executor(), [w = std::make_shared<SignalWatcher>(std::move(watcher))] {
    return signal_watcher(std::move(*w));
  });
  a.stop.raise();
  auto messages = receiver.wait_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].code, RunMessage::Code::WatcherEnded);
  (void)block_on(runtime->executor(), std::move(handle));
  EXPECT_EQ(a.admission->run_phase(), RunPhase::Running) << "a stop is no cancel";
  runtime->shutdown();
}

TEST(SignalWatcher, ASignalWaitsForArmingAndGivesUpWhenTheSlotIsGone) {
  auto runtime = testing::start_runtime(1);
  Admitted a;
  RunChannelReceiver receiver;
  auto arming = std::make_unique<ArmingSlot>(nullptr);
  SignalWatcher watcher{std::make_shared<zu::testing::ImmediateInterrupt>(), arming->subscribe(), a.stop, StopSignal(),
                        receiver.sender(), CancelSource::Signal};
  auto handle = spawn_task(runtime->executor(), [w = std::make_shared<SignalWatcher>(std::move(watcher))] {
    return signal_watcher(std::move(*w));
  });
  // The slot was never given an admission. Destroying it is what ends the watcher, which still
  // sends its one message and leaves the run's phase alone.
  arming.reset();
  auto messages = receiver.wait_messages();
  ASSERT_EQ(messages.size(), 1u);
  (void)block_on(runtime->executor(), std::move(handle));
  EXPECT_EQ(a.admission->run_phase(), RunPhase::Running);
  runtime->shutdown();
}

// The match is exact: a leading space, another name or no value at all gives Signal.
TEST(SignalCancelSource, OnlyExactlySdk) {
  EXPECT_EQ(signal_cancel_source(nullptr), CancelSource::Signal);
  EXPECT_EQ(signal_cancel_source("sdk"), CancelSource::Sdk);
  EXPECT_EQ(signal_cancel_source(" sdk"), CancelSource::Signal);
  EXPECT_EQ(signal_cancel_source("cli"), CancelSource::Signal);
}

}  // namespace
}  // namespace zu::runtime
