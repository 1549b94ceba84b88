// Run admission and its invariants: what is admitted when, the cancel answers by phase, finishing, the
// terminal commit under the admission lock, and draining on real worker threads.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

#include "../async/test_support.hpp"
#include "runtime/admission/run_admission.hpp"

namespace zu::runtime {
namespace {

using testing::eventually;
using testing::start_runtime;

// An event log that keeps what it was asked to append and can be told to fail.
struct FakeLog : AdmissionEventLog {
  // Guards the two members below while an append runs, as admission may be called from several
  // threads.
  std::mutex m;
  std::vector<std::pair<std::string, core::JsonObject>> appended;
  bool fail = false;

  // Returns the event name, the given fields and a running line number as one record. The number
  // makes two appends differ even with equal fields.
  core::Result<core::JsonValue> append_run_event(std::string_view event, const core::JsonObject& fields) override {
    std::lock_guard lock(m);
    // Failing before the list is touched means a refused append leaves the count unchanged, which
    // the tests use to tell a failed record from a written one.
    if (fail) return core::fail(core::ErrorClass::Io, "cannot append to events.jsonl: disk full");
    appended.emplace_back(std::string(event), fields);
    core::JsonObject line;
    line.emplace("event", core::JsonValue(event));
    for (const auto& [k, v] : fields) line.emplace(k, v);
    line.emplace("line", core::JsonValue(appended.size()));
    return core::JsonValue(std::move(line));
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return appended.size();
  }
};

// The order of the members matters: admission is built from stop and log, and members are
// initialized in the order they are declared.
struct TestRun {
  StopSignal stop;
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<RunAdmission> admission = RunAdmission::create(stop, log);
};

// The answer of finish_run, none when it refused.
std::optional<bool> finished(core::Result<bool> r) {
  // This asks whether there is an answer at all, not whether it is true. A finish after a cancel
  // answers false, which must stay distinct from a refusal.
  if (!r) return std::nullopt;
  return *r;
}

core::JsonObject finished_fields() {
  core::JsonObject f;
  f.emplace("ok", core::JsonValue(true));
  return f;
}

// Each guard stands for one piece of active work, and finishing is refused until the last one is
// released.
TEST(RunAdmission, AdmitsWhileRunningAndCountsEachGuard) {
  TestRun run;
  EXPECT_EQ(run.admission->run_phase(), RunPhase::Running);
  auto a = run.admission->admit_work();
  auto b = run.admission->admit_work();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(run.admission->finish_run()) << "two guards are held";
  // The refused finish has closed admission, but the guards handed out earlier still count until
  // they are reset.
  a.reset();
  EXPECT_FALSE(run.admission->finish_run()) << "one guard is still held";
  b.reset();
  EXPECT_EQ(finished(run.admission->finish_run()), std::optional(true));
}

// Raising the stop signal directly does not change the phase, so admit_work has to look at the
// signal as well as at its own state.
TEST(RunAdmission, RefusesWorkOnceTheStopIsRaisedEvenWhileOpen) {
  TestRun run;
  run.stop.raise();
  EXPECT_EQ(run.admission->run_phase(), RunPhase::Running);
  EXPECT_FALSE(run.admission->admit_work());
}

TEST(RunAdmission, RefusesWorkAfterACancelAndAfterFinishing) {
  {
    TestRun run;
    EXPECT_EQ(run.admission->request_cancel(CancelSource::Cli), CancelAnswer::Accepted);
    EXPECT_FALSE(run.admission->admit_work());
  }
  {
    TestRun run;
    // The cancel cannot be recorded, yet it must still shut out new work. Stopping may not depend
    // on a working log.
    run.log->fail = true;
    EXPECT_EQ(run.admission->request_cancel(CancelSource::Cli), CancelAnswer::RecordError);
    EXPECT_FALSE(run.admission->admit_work());
  }
  {
    TestRun run;
    ASSERT_TRUE(run.admission->finish_run());
    EXPECT_FALSE(run.admission->admit_work());
  }
  {
    TestRun run;
    // Finishing closes admission before it looks for held guards, and the refusal does not open it
    // again. The phase stays at running, so that phase alone does not mean work can be admitted.
    auto held = run.admission->admit_work();
    auto refused = run.admission->finish_run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the run cannot finish while admitted work is active");
    EXPECT_FALSE(run.admission->admit_work()) << "the refused finish closed admission all the same";
    EXPECT_EQ(run.admission->run_phase(), RunPhase::Running);
  }
}

// A cancel does three things the caller can observe: it appends one record with the source, moves
// the phase and raises the stop signal.
TEST(RunAdmission, CancelRecordsItsSourceAndRaisesTheStopAndItsChildren) {
  const std::pair<CancelSource, const char*> sources[] = {
      {CancelSource::Cli, "cli"}, {CancelSource::Signal, "signal"}, {CancelSource::Sdk, "sdk"}};
  for (auto [source, word] : sources) {
    TestRun run;
    // The child is made before the cancel, so the raise has to reach signals that steps already
    // hold.
    StopSignal step = run.stop.child();
    EXPECT_EQ(run.admission->request_cancel(source), CancelAnswer::Accepted);
    // Reading the list without its lock is fine here, as the test has a single thread.
    ASSERT_EQ(run.log->appended.size(), 1u);
    EXPECT_EQ(run.log->appended[0].first, "cancel_requested");
    core::JsonObject expected;
    expected.emplace("source", core::JsonValue(word));
    EXPECT_EQ(core::JsonValue(run.log->appended[0].second), core::JsonValue(expected));
    EXPECT_TRUE(run.admission->cancel_recorded());
    EXPECT_EQ(run.admission->run_phase(), RunPhase::CancelRequested);
    EXPECT_TRUE(run.stop.raised());
    EXPECT_TRUE(step.raised());
  }
}

// A cancel is acted on once. Later ones report what became of the run and change nothing, neither
// the phase nor the log nor the stop signal.
TEST(RunAdmission, CancelAnswersByPhase) {
  struct Case {
    const char* name;
    // Brings a fresh run into the phase under test. The appends expected below include those made
    // by this step.
    std::function<void(TestRun&)> into_phase;
    CancelAnswer answer;
    RunPhase phase_after;
    std::size_t appends;
    bool stop_raised;
  };
  const Case cases[] = {
      {"a second cancel", [](TestRun& r) { r.admission->request_cancel(CancelSource::Cli); },
       CancelAnswer::AlreadyRequested, RunPhase::CancelRequested, 1, true},
      {"after an unrecorded cancel",
       [](TestRun& r) {
         r.log->fail = true;
         r.admission->request_cancel(CancelSource::Cli);
         r.log->fail = false;  // no second append is even tried
       },
       CancelAnswer::RecordError, RunPhase::RecordError, 0, true},
      {"while finishing", [](TestRun& r) { ASSERT_TRUE(r.admission->finish_run()); }, CancelAnswer::Finishing,
       RunPhase::Finishing, 0, false},
      {"after the terminal commit",
       [](TestRun& r) {
         // A fatal assertion returns from the lambda and not from the test, so after a failure
         // here the checks in the loop still run.
         ASSERT_TRUE(r.admission->finish_run());
         ASSERT_TRUE(r.admission->commit_terminal_event("run_finished", finished_fields()));
       },
       CancelAnswer::AlreadyTerminal, RunPhase::Terminal, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun run;
    c.into_phase(run);
    EXPECT_EQ(run.admission->request_cancel(CancelSource::Signal), c.answer);
    EXPECT_EQ(run.admission->run_phase(), c.phase_after);
    EXPECT_EQ(run.log->count(), c.appends);
    // A cancel that comes after finishing began must not raise the stop, since the run's work is
    // already complete.
    EXPECT_EQ(run.stop.raised(), c.stop_raised);
  }
}

// A null log marks planning, which admits work but has nowhere to write records.
TEST(RunAdmission, PlanningAdmitsButNeverRecordsACancel) {
  StopSignal stop;
  auto planning = RunAdmission::create(stop, nullptr);
  // The guard is a temporary and is released at the end of this statement, so it does not hold up
  // the commit below.
  EXPECT_TRUE(planning->admit_work());
  // Without a log the answer is the same as for a failed append, and the stop is raised all the
  // same.
  EXPECT_EQ(planning->request_cancel(CancelSource::Cli), CancelAnswer::RecordError);
  EXPECT_FALSE(planning->cancel_recorded());
  EXPECT_TRUE(stop.raised());
  // The cancel has closed admission and no guard is held, so the refusal comes from the missing
  // log alone.
  auto refused = planning->commit_terminal_event("run_finished", finished_fields());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "planning has no run terminal record");
}

// The answer is true when the run may finish and false when a cancel came first. It is an error
// when guards are held or the terminal event is already committed.
TEST(RunAdmission, FinishRunByPhase) {
  TestRun cancelled;
  cancelled.admission->request_cancel(CancelSource::Cli);
  EXPECT_EQ(finished(cancelled.admission->finish_run()), std::optional(false));
  EXPECT_EQ(cancelled.admission->run_phase(), RunPhase::CancelRequested);

  TestRun done;
  EXPECT_EQ(finished(done.admission->finish_run()), std::optional(true));
  // Asking again while still finishing gives the same answer, so a repeated call does no harm
  // before the commit.
  EXPECT_EQ(finished(done.admission->finish_run()), std::optional(true));
  ASSERT_TRUE(done.admission->commit_terminal_event("run_finished", finished_fields()));
  auto after = done.admission->finish_run();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "the run already committed its terminal event");
}

// The commit first requires admission to be closed with no guard held, and then checks the kind of
// event. The last row breaks both rules and must get the first message.
TEST(RunAdmission, TerminalCommitChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(TestRun&, std::optional<AdmissionGuard>&)> setup;
    const char* event;
    const char* message;
  };
  const Case cases[] = {
      {"admission still open", [](TestRun&, auto&) {}, "run_finished",
       "the run cannot commit a terminal event while execution is admitted"},
      {"a guard is held",
       [](TestRun& r, auto& g) {
         // The guard goes into the caller's optional so that it outlives the setup. A local one
         // would be released on return, and the commit would then pass this check.
         g = r.admission->admit_work();
         // close_admission stops new work but does not wait for the guard already held.
         r.admission->close_admission();
       },
       "run_finished", "the run cannot commit a terminal event while execution is admitted"},
      {"not a terminal kind", [](TestRun& r, auto&) { r.admission->close_admission(); }, "node_finished",
       "a terminal record must end the invocation"},
      {"open beats a wrong kind", [](TestRun&, auto&) {}, "node_finished",
       "the run cannot commit a terminal event while execution is admitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun run;
    // Declared after the run, so it is destroyed first and gives its guard back while the run
    // still exists.
    std::optional<AdmissionGuard> guard;
    c.setup(run, guard);
    auto r = run.admission->commit_terminal_event(c.event, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().error_class, core::ErrorClass::Io);
    // The checks come before the append, so a refused commit leaves no trace in the log.
    EXPECT_EQ(run.log->count(), 0u);
    EXPECT_FALSE(run.admission->terminal_record());
  }
}

TEST(RunAdmission, TerminalCommitIsOnceAndAFailedAppendMayBeRetried) {
  TestRun run;
  // The held guard makes finish_run fail, which is a way to close admission without leaving the
  // running phase.
  auto held = run.admission->admit_work();
  ASSERT_FALSE(run.admission->finish_run());
  held.reset();
  // A finish refused for admitted work left the phase at running with admission closed: the commit
  // succeeds from there.
  run.log->fail = true;
  auto failed = run.admission->commit_terminal_event("run_cancelled", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "cannot append to events.jsonl: disk full");
  // A failed append changes neither the phase nor the stored record. That is what lets the same
  // commit be tried again below.
  EXPECT_EQ(run.admission->run_phase(), RunPhase::Running);
  EXPECT_FALSE(run.admission->terminal_record());
  run.log->fail = false;
  ASSERT_TRUE(run.admission->commit_terminal_event("run_cancelled", {}));
  EXPECT_EQ(run.admission->run_phase(), RunPhase::Terminal);
  auto first = run.admission->terminal_record();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("event")->as_text(), "run_cancelled");
  auto again = run.admission->commit_terminal_event("run_finished", finished_fields());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the run already committed its terminal event");
  // A second commit is refused without replacing the record of the first, even though its event
  // and fields differ.
  EXPECT_EQ(run.admission->terminal_record(), first);
  EXPECT_EQ(run.log->count(), 1u);
}

// A cancel closes admission by itself, so the commit just waits for guards handed out earlier and
// needs no finish_run.
TEST(RunAdmission, CommitAfterACancelOnceTheWorkIsDone) {
  TestRun run;
  auto held = run.admission->admit_work();
  run.admission->request_cancel(CancelSource::Signal);
  EXPECT_FALSE(run.admission->commit_terminal_event("run_cancelled", {})) << "a guard is still held";
  held.reset();
  EXPECT_TRUE(run.admission->commit_terminal_event("run_cancelled", {}));
}

// Work admitted while the cancel is still running is allowed. The promise tested is that none is
// admitted after request_cancel has returned, and repeated rounds give the threads different
// timings.
TEST(RunAdmission, NothingIsAdmittedOnceACancelHasReturned) {
  for (int round = 0; round < 50; ++round) {
    TestRun run;
    std::atomic<bool> cancelled{false};
    std::atomic<int> admitted_after{0};
    // Four workers and the main thread start together, so the cancel falls among the attempts to
    // admit work.
    std::barrier go(5);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < 200; ++i) {
          // The flag must be read before the attempt. Read afterwards, it could be true for a
          // guard that was rightly handed out before the cancel.
          bool was_cancelled = cancelled.load();
          auto g = run.admission->admit_work();
          if (g && was_cancelled) ++admitted_after;
        }
      });
    }
    go.arrive_and_wait();
    run.admission->request_cancel(CancelSource::Cli);
    // Set after the cancel returns, so a worker that sees true knows the cancel is complete.
    cancelled = true;
    for (auto& w : workers) w.join();
    ASSERT_EQ(admitted_after.load(), 0);
    // Each guard ended with its loop pass and the workers are joined, so nothing is held and the
    // commit must succeed.
    ASSERT_TRUE(run.admission->commit_terminal_event("run_cancelled", {}));
  }
}

// The parameter is the number of worker threads of the runtime, so each drain is tested with one
// worker and with several.
class DrainOnWorkers : public ::testing::TestWithParam<std::size_t> {};

// A drain also closes admission, and this still holds after it has returned.
TEST_P(DrainOnWorkers, FinishesAtOnceWithNothingHeldAndLeavesAdmissionClosed) {
  auto rt = start_runtime(GetParam());
  TestRun run;
  block_on(rt->executor(), run.admission->wait_admission_drained());
  EXPECT_FALSE(run.admission->admit_work());
}

// The drain must not end while one guard of 64 is left, and must end once that one goes.
TEST_P(DrainOnWorkers, FinishesRightAfterTheLastGuardIsReleased) {
  auto rt = start_runtime(GetParam());
  TestRun run;
  std::vector<AdmissionGuard> guards;
  for (int i = 0; i < 64; ++i) guards.push_back(std::move(*run.admission->admit_work()));
  std::atomic<bool> drained{false};
  std::atomic<int> released{0};
  // block_on occupies its thread until the drain ends, so it gets a thread of its own. It returns
  // the count seen at that moment, which shows whether the drain ended too early.
  auto done = std::async(std::launch::async, [&] {
    block_on(rt->executor(), run.admission->wait_admission_drained());
    drained = true;
    return released.load();
  });
  // The drain starts at an unknown time, so this polls until work is refused. A guard won by an
  // early probe is a temporary and is released at once.
  ASSERT_TRUE(eventually([&] { return !run.admission->admit_work(); })) << "the drain closes admission";
  std::vector<std::thread> releasers;
  for (int t = 0; t < 4; ++t) {
    releasers.emplace_back([&, t] {
      // Thread t takes every fourth guard from index t, so thread 1 releases 1, 5, 9 and so on up
      // to 61. Index 63 is left out and stays held for the check below.
      for (int i = t; i < 63; i += 4) {
        // Moving the guard into a local releases it at the end of the loop pass, while the emptied
        // element stays in the vector.
        AdmissionGuard g = std::move(guards[i]);
        (void)g;
        // Counted before the guard is released at the closing brace, so the count can run ahead of
        // the releases but not behind them.
        ++released;
      }
    });
  }
  for (auto& r : releasers) r.join();
  EXPECT_FALSE(run.admission->admit_work()) << "nothing is admitted while draining";
  // A drain that must not end has no event to wait on: a short real wait gives a wrong end its chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(drained.load()) << "one guard is still held";
  {
    // The inner block sets the moment of release: the count reaches 64 first, and then the last
    // guard goes at the closing brace.
    AdmissionGuard last = std::move(guards[63]);
    (void)last;
    ++released;
  }
  ASSERT_EQ(done.wait_for(testing::kPatience), std::future_status::ready);
  // Any smaller number would mean that the drain ended with a guard still held.
  EXPECT_EQ(done.get(), 64);
}

INSTANTIATE_TEST_SUITE_P(Workers, DrainOnWorkers, ::testing::Values(1, 4));

}  // namespace
}  // namespace zu::runtime
