// Races on real worker threads: what a lost branch leaves running (a spawned task) and what it cancels
// (a branch coroutine, and the waits inside it), ties with a finished task, time limits, faults, and a
// race cancelled from outside.

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/async/deadline.hpp"
#include "runtime/async/notification.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/async/task.hpp"
#include "test_support.hpp"

namespace zu::runtime {
namespace {

using testing::eventually;
using testing::run_on;
using testing::start_runtime;
using namespace std::chrono_literals;

// The parameter is the number of worker threads. One worker forces everything to take turns on a
// single thread, while several let tasks, wakes and races overlap.
class RaceOnWorkers : public ::testing::TestWithParam<std::size_t> {};

// Sets its flag when destroyed: shows that a coroutine frame was unwound.
struct Unwound {
  // The flag belongs to the test and must outlive the coroutine frame that holds the guard.
  std::atomic<bool>* flag;
  ~Unwound() { *flag = true; }
};

// Losing drops only the handle of the task, not the task. Code that needs a lost task to end must
// tell it so by other means, such as a stop signal.
TEST_P(RaceOnWorkers, SpawnedTaskKeepsRunningAfterItLost) {
  auto rt = start_runtime(GetParam());
  Notification go;
  std::atomic<bool> parked{false}, ran_on{false};
  auto task = spawn_task(rt->executor(), [&]() -> boost::asio::awaitable<int> {
    // The wait is made before parked is set. A notification sent after the flag is seen therefore
    // reaches it, even if the task has not yet got as far as the co_await.
    auto w = go.notified();
    parked = true;
    co_await std::move(w);
    ran_on = true;
    co_return 5;
  });
  ASSERT_TRUE(eventually([&] { return parked.load(); }));
  StopSignal stop;
  stop.raise();
  auto won = run_on(rt->executor(), [&]() -> boost::asio::awaitable<std::size_t> {
    auto r = co_await race(RaceOrder::Fixed, std::move(task), wait_stopped(stop));
    co_return r.index();
  });
  EXPECT_EQ(won, 1u);
  go.notify_all();
  EXPECT_TRUE(eventually([&] { return ran_on.load(); })) << "the task lost the race but ran to its end";
}

// A coroutine passed directly as a branch belongs to the race, unlike a spawned task. When it
// loses, it is cancelled at its current wait, its locals are destroyed, and only then does the
// race return to its caller.
TEST_P(RaceOnWorkers, LosingCoroutineBranchIsCancelledAndUnwoundFirst) {
  auto rt = start_runtime(GetParam());
  Semaphore inner(1);
  auto held = inner.try_acquire();
  std::atomic<bool> parked{false}, ran_on{false}, unwound{false};
  StopSignal stop;
  auto body = [&]() -> boost::asio::awaitable<int> {
    Unwound guard{&unwound};
    // The flag is set by the third branch at its first poll, after the permit wait has been queued.
    auto w = race(RaceOrder::Fixed, inner.acquire(), sleep_for(60s), [](std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
      // The flag comes in as a parameter, so the reference is kept in the coroutine frame. A
      // capture would live in the temporary lambda, which is gone before the body first runs at
      // the co_await of w.
      flag = true;
      co_await sleep_for(60s);
    }(parked));
    co_await std::move(w);
    ran_on = true;
    co_return 1;
  };
  std::thread raiser([&] {
    while (!parked) std::this_thread::yield();
    // Raising only after parked is set makes sure the losing branch is deep in its nested waits.
    // An earlier raise could end the race before there was anything to unwind.
    stop.raise();
  });
  auto outcome = run_on(rt->executor(), [&]() -> boost::asio::awaitable<std::pair<std::size_t, bool>> {
    auto won = co_await race(RaceOrder::Fixed, body(), wait_stopped(stop));
    // The flag is read in the first step after the race, on the awaiting coroutine. Reading it
    // later from the test thread would also accept an unwind that came after the race had
    // completed.
    co_return std::pair(won.index(), unwound.load());
  });
  raiser.join();
  EXPECT_EQ(outcome.first, 1u);
  EXPECT_TRUE(outcome.second) << "the losing branch had unwound before the race completed";
  EXPECT_FALSE(ran_on.load());
  // If the cancelled branch had left its permit wait queued, the permit would go to that wait and
  // the count below would be 0.
  held.reset();
  EXPECT_EQ(inner.available(), 1u) << "the permit wait inside the branch left the queue with it";
}

TEST_P(RaceOnWorkers, FinishedTaskTiedWithTheStopIsDelivered) {
  auto rt = start_runtime(GetParam());
  auto task = spawn_task(rt->executor(), []() -> boost::asio::awaitable<std::string> { co_return "answer"; });
  // Waiting until the task has finished makes the tie certain: both branches are ready when the
  // race is first polled, and the listed order decides.
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  StopSignal stop;
  stop.raise();
  auto result = run_on(rt->executor(), [&]() -> boost::asio::awaitable<std::string> {
    auto r = co_await race(RaceOrder::Fixed, std::move(task), wait_stopped(stop));
    if (r.index() != 0) co_return "stopped";
    co_return *std::get<0>(std::move(r));
  });
  EXPECT_EQ(result, "answer");
}

// The time limit ends the race but not the task, so the caller raises the step's own signal.
// Raising the child stops this one step and leaves run, and whatever else hangs on it, untouched.
TEST_P(RaceOnWorkers, TimeLimitWinsAndTheStepStopsThroughItsOwnSignal) {
  auto rt = start_runtime(GetParam());
  StopSignal run;
  StopSignal step = run.child();
  std::atomic<bool> step_ended{false};
  auto task = spawn_task(rt->executor(), [&, step]() -> boost::asio::awaitable<void> {
    co_await wait_stopped(step);
    step_ended = true;
  });
  auto won = run_on(rt->executor(), [&]() -> boost::asio::awaitable<std::size_t> {
    // The order does not matter here, since neither the task nor the run signal can become ready
    // before the 20 ms limit.
    auto r = co_await race(RaceOrder::Random, std::move(task), wait_stopped(run),
                           wait_time_limit(std::optional(20ms)));
    if (r.index() == 2) step.raise();
    co_return r.index();
  });
  EXPECT_EQ(won, 2u);
  EXPECT_TRUE(eventually([&] { return step_ended.load(); }));
  EXPECT_FALSE(run.raised());
}

// An exception from a branch comes out of the awaited race as a system_error. One that already is
// a system_error keeps its code; another exception, such as the runtime_error here, arrives as
// state_not_recoverable.
TEST_P(RaceOnWorkers, ABranchThatThrowsFailsTheRace) {
  auto rt = start_runtime(GetParam());
  struct Case {
    std::function<boost::asio::awaitable<int>()> body;
    boost::system::error_code expected;
  };
  const Case cases[] = {
      {[]() -> boost::asio::awaitable<int> {
         throw boost::system::system_error(make_error_code(boost::system::errc::broken_pipe));
         // Never reached, but a co_return is what makes the lambda a coroutine. Without it the
         // throw would happen while the race is being built, not inside a branch.
         co_return 0;
       },
       make_error_code(boost::system::errc::broken_pipe)},
      {[]() -> boost::asio::awaitable<int> {
         throw std::runtime_error("boom");
         co_return 0;
       },
       make_error_code(boost::system::errc::state_not_recoverable)},
  };
  for (const auto& c : cases) {
    StopSignal stop;
    auto code = run_on(rt->executor(), [&]() -> boost::asio::awaitable<boost::system::error_code> {
      try {
        co_await race(RaceOrder::Fixed, wait_stopped(stop), c.body());
      } catch (const boost::system::system_error& e) {
        co_return e.code();
      }
      // A race that completes without throwing gives the empty code, which matches neither
      // expected value.
      co_return boost::system::error_code();
    });
    EXPECT_EQ(code, c.expected);
  }
}

// The strand runs the coroutine and the cancel one after the other, also with four workers. That
// matters because a cancellation_signal may not be emitted while the coroutine it targets is
// running on another thread.
TEST_P(RaceOnWorkers, CancellingTheAwaitingCoroutineDropsTheRace) {
  auto rt = start_runtime(GetParam());
  auto strand = boost::asio::make_strand(rt->executor());
  Semaphore sem(1);
  auto held = sem.try_acquire();
  StopSignal stop;
  std::atomic<bool> parked{false};
  boost::asio::cancellation_signal cancel;
  auto done = boost::asio::co_spawn(strand, [&]() -> boost::asio::awaitable<std::string> {
    try {
      auto r = race(RaceOrder::Fixed, wait_stopped(stop), sem.acquire());
      parked = true;
      co_await std::move(r);
      co_return "completed";
    } catch (const boost::system::system_error& e) {
      co_return e.code() == boost::asio::error::operation_aborted ? "aborted" : "other";
    }
  }, boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  ASSERT_TRUE(eventually([&] { return parked.load(); }));
  // The coroutine polls and parks the race in the same strand turn that set the flag, so a cancel
  // posted to that strand comes after the park.
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  // The wait is bounded, so a cancel that does not get through fails the test here instead of
  // blocking in done.get().
  ASSERT_EQ(done.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(done.get(), "aborted");
  held.reset();
  EXPECT_EQ(sem.available(), 1u) << "the dropped permit wait is out of the queue";
}

INSTANTIATE_TEST_SUITE_P(Workers, RaceOnWorkers, ::testing::Values(1, 4));

}  // namespace
}  // namespace zu::runtime
