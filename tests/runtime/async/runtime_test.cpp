// Runtimes: the current-runtime lookup, blocking on a wait from a plain thread, what destroying a
// runtime does to parked waits and unfinished tasks, fairness of ready waits, and real-time deadlines.

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/async/task.hpp"
#include "test_support.hpp"

namespace zu::runtime {
namespace {

using testing::eventually;
using testing::HandPoll;
using testing::run_on;
using testing::start_runtime;
using namespace std::chrono_literals;

// The current runtime is a property of the thread: a worker sees the runtime it belongs to, while
// the test thread and a fresh thread see none.
TEST(CurrentRuntime, IsTheWorkersRuntimeAndNoneElsewhere) {
  auto rt = start_runtime(2);
  EXPECT_FALSE(current_runtime());
  auto on_worker = run_on(rt->executor(), []() -> boost::asio::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto cur = current_runtime();
    co_return cur && *cur == ex;
  });
  EXPECT_TRUE(on_worker);
  bool on_plain = true;
  std::thread([&] { on_plain = current_runtime().has_value(); }).join();
  EXPECT_FALSE(on_plain);

  // This context is never run. It only supplies a second executor, different from that of rt, to
  // compare against.
  boost::asio::io_context own;
  {
    // Scopes nest like a stack: the inner one hides the outer, and leaving it brings the outer one
    // back rather than clearing the lookup.
    RuntimeScope outer(own.get_executor());
    {
      RuntimeScope inner(rt->executor());
      EXPECT_TRUE(current_runtime() == rt->executor());
    }
    EXPECT_TRUE(current_runtime() == boost::asio::any_io_executor(own.get_executor()));
  }
  EXPECT_FALSE(current_runtime());
}

// The calling thread blocks while the single worker drives the race. The permit is freed by a
// third thread, so the wait really parks and is woken from outside the runtime.
TEST(BlockOn, WaitsFromAPlainThreadWithoutARuntime) {
  auto rt = start_runtime(1);
  Semaphore sem(1);
  auto held = sem.try_acquire();
  std::atomic<bool> queued{false};
  std::thread releaser([&] {
    // Releasing before the wait is queued would let acquire() succeed at its first poll, and the
    // test would not cover the wake-up.
    eventually([&] { return queued.load(); });
    held.reset();
  });
  // The third branch sets the flag at its first poll, after the permit wait has been queued.
  auto won = block_on(rt->executor(), race(RaceOrder::Fixed, sem.acquire(), sleep_for(60s),
                                           [](std::atomic<bool>& flag) -> boost::asio::awaitable<void> {
                                             flag = true;
                                             co_await sleep_for(60s);
                                           }(queued)));
  releaser.join();
  ASSERT_EQ(won.index(), 0u);
  EXPECT_TRUE(std::get<0>(won)->held());
}

// Destroying the runtime destroys the coroutine frames parked in it, without resuming them. A
// handle held outside must still get an answer, so an unfinished task reports a cancellation
// instead of staying pending.
TEST(Runtime, DestroyingItDropsParkedWaitsAndUnfinishedTasks) {
  // Declared outside the block, this signal outlives the runtime. The waits can therefore end
  // neither by a raise nor by the signal going away while the runtime is alive.
  StopSignal outlives;
  std::atomic<bool> unwound{false}, parked{false};
  struct Guard {
    std::atomic<bool>* flag;
    ~Guard() { *flag = true; }
  };
  std::optional<TaskHandle<int>> task;
  {
    auto rt = start_runtime(2);
    boost::asio::co_spawn(rt->executor(), [&, s = outlives]() -> boost::asio::awaitable<void> {
      Guard g{&unwound};
      auto w = wait_stopped(s);
      parked = true;
      co_await std::move(w);
      ADD_FAILURE() << "the wait completed";
    }, boost::asio::detached);
    task = spawn_task(rt->executor(), [s = outlives]() -> boost::asio::awaitable<int> {
      co_await wait_stopped(s);
      co_return 1;
    });
    // This covers only the first coroutine. The task may or may not have started by now; it is
    // unfinished either way, because its signal has not been raised.
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
  }
  EXPECT_TRUE(unwound.load()) << "the parked coroutine was destroyed with its runtime";
  outlives.raise();  // wakes nothing: its waiters are gone
  HandPoll hp;
  // The runtime is gone, so the handle is polled by hand. The outer optional says the answer is
  // there, the inner result holds a value or an error.
  auto result = hp.poll(*task);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message, "task was cancelled");
}

TEST(Runtime, AWaitThatNeverEndsParksUntilTheRuntimeGoes) {
  std::atomic<bool> unwound{false}, parked{false};
  struct Guard {
    std::atomic<bool>* flag;
    ~Guard() { *flag = true; }
  };
  {
    auto rt = start_runtime(1);
    boost::asio::co_spawn(rt->executor(), [&]() -> boost::asio::awaitable<void> {
      Guard g{&unwound};
      parked = true;
      // With no timer or signal referring to it, nothing outside the runtime keeps this coroutine
      // alive. The runtime itself has to hold it until it is destroyed.
      co_await wait_time_limit(std::nullopt);  // registers no waker anywhere
      ADD_FAILURE() << "a wait without a time limit completed";
    }, boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
    // A drop that must not come has no event to wait on: a short real wait gives a wrong one its chance.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(unwound.load()) << "the parked coroutine is kept, not dropped";
  }
  EXPECT_TRUE(unwound.load());
}

// A task that throws does not throw again at whoever waits for it. The exception becomes an error
// in the result, with its text after "task failed: ".
TEST(Task, ResultsAndFailuresAreValues) {
  auto rt = start_runtime(1);
  auto ok = spawn_task(rt->executor(), []() -> boost::asio::awaitable<int> { co_return 7; });
  auto threw = spawn_task(rt->executor(), []() -> boost::asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  });
  auto nothing = spawn_task(rt->executor(), []() -> boost::asio::awaitable<void> { co_return; });
  EXPECT_EQ(block_on(rt->executor(), std::move(ok)), TaskResult<int>(7));
  auto failed = block_on(rt->executor(), std::move(threw));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "task failed: boom");
  EXPECT_TRUE(block_on(rt->executor(), std::move(nothing)).has_value());
}

// With one worker, the posted job can run only if the loop gives up the thread. A wait that is
// ready every time must still yield now and then, or a busy loop would starve everything else on
// the worker.
TEST(ReadyWaits, LoopOfReadyWaitsLetsOtherWorkRun) {
  auto rt = start_runtime(1);
  StopSignal stop;
  stop.raise();
  std::atomic<bool> other_ran{false};
  auto seen_at = run_on(rt->executor(), [&]() -> boost::asio::awaitable<int> {
    boost::asio::post(co_await boost::asio::this_coro::executor, [&] { other_ran = true; });
    for (int i = 0; i < 1000; ++i) {
      co_await wait_stopped(stop);
      // Returns the round in which the job was first seen to have run; -1 after the loop means
      // that it did not get a turn in 1000 waits.
      if (other_ran) co_return i;
    }
    co_return -1;
  });
  EXPECT_GE(seen_at, 0) << "a thousand ready waits in a row never let the posted job run";
}

// Only the lower bound is checked, because a loaded machine may wake the sleeper late but must not
// wake it early. The start time is taken before the sleep is made, so setup time cannot cause a
// failure.
TEST(Deadlines, SleepLastsAtLeastItsDuration) {
  auto rt = start_runtime(1);
  auto t0 = std::chrono::steady_clock::now();
  block_on(rt->executor(), sleep_for(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

}  // namespace
}  // namespace zu::runtime
