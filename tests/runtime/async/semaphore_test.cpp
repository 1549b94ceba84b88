// The semaphore and the async mutex under real worker threads: no more holders than permits, no
// permit lost when a wait is cancelled at the moment of its grant, exclusion across waits.

#include <atomic>
#include <barrier>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/async/async_mutex.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/async/stop_signal.hpp"
#include "test_support.hpp"

namespace zu::runtime {
namespace {

using testing::eventually;
using testing::run_on;
using testing::start_runtime;

class OnWorkers : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OnWorkers, SemaphoreNeverHasMoreHoldersThanPermits) {
  auto rt = start_runtime(GetParam());
  Semaphore sem(3);
  std::atomic<int> holders{0}, most{0}, finished{0};
  constexpr int kTasks = 48, kRounds = 100;
  for (int t = 0; t < kTasks; ++t) {
    boost::asio::co_spawn(rt->executor(), [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto permit = co_await sem.acquire();
        int now = ++holders;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        co_await sleep_for(std::chrono::seconds(0));  // hold it across a wait
        --holders;
      }
      ++finished;
    }, boost::asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == kTasks; }));
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST_P(OnWorkers, MutexExcludesAcrossWaits) {
  auto rt = start_runtime(GetParam());
  AsyncMutex mutex;
  long counter = 0;  // guarded by `mutex` only
  std::atomic<int> finished{0};
  constexpr int kTasks = 40, kRounds = 50;
  for (int t = 0; t < kTasks; ++t) {
    boost::asio::co_spawn(rt->executor(), [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto lock = co_await mutex.lock();
        long read = counter;
        co_await sleep_for(std::chrono::seconds(0));
        counter = read + 1;
      }
      ++finished;
    }, boost::asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == kTasks; }));
  auto last = run_on(rt->executor(), [&]() -> boost::asio::awaitable<long> {
    auto lock = co_await mutex.lock();
    co_return counter;
  });
  EXPECT_EQ(last, long{kTasks} * kRounds);
}

// Most rounds release the permit and raise the stop at once, the moment under test. Which of them wins
// those is the scheduler's to say: on two loaded cores the permit won every such round of some runs. So
// every tenth round settles one first and the other only once the wait has ended, which each arm must win.
enum class Round { AtOnce, StopFirst, PermitFirst };

Round round_kind(int round) {
  switch (round % 10) {
    case 0: return Round::StopFirst;
    case 5: return Round::PermitFirst;
    default: return Round::AtOnce;
  }
}

TEST_P(OnWorkers, PermitGrantedAsTheStopWinsIsNeverLost) {
  auto rt = start_runtime(GetParam());
  for (int round = 0; round < 170; ++round) {
    const Round kind = round_kind(round);
    Semaphore sem(1);
    StopSignal stop;
    auto held = std::make_optional(*sem.try_acquire());
    std::atomic<bool> parked{false};
    auto outcome = boost::asio::co_spawn(rt->executor(), [&]() -> boost::asio::awaitable<std::size_t> {
      auto wait = race(RaceOrder::Fixed, wait_stopped(stop), sem.acquire());
      parked = true;
      auto won = co_await std::move(wait);
      co_return won.index();
    }, boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
    if (kind == Round::AtOnce) {
      std::barrier go(2);
      std::thread releaser([&] {
        go.arrive_and_wait();
        held.reset();
      });
      go.arrive_and_wait();
      stop.raise();
      releaser.join();
    } else {
      if (kind == Round::StopFirst) stop.raise(); else held.reset();
      ASSERT_EQ(outcome.wait_for(testing::kPatience), std::future_status::ready) << "round " << round;
      if (kind == Round::StopFirst) held.reset(); else stop.raise();
    }
    ASSERT_EQ(outcome.wait_for(testing::kPatience), std::future_status::ready);
    const std::size_t won = outcome.get();
    if (kind != Round::AtOnce) {
      EXPECT_EQ(won, kind == Round::StopFirst ? 0u : 1u) << "round " << round << ": the arm settled first lost";
    }
    ASSERT_EQ(sem.available(), 1u) << "round " << round << ": a permit was lost";
  }
}

TEST_P(OnWorkers, ClosingFailsTheWaitingCoroutines) {
  auto rt = start_runtime(GetParam());
  Semaphore sem(0);
  std::atomic<int> failed{0};
  std::atomic<int> started{0};
  for (int i = 0; i < 10; ++i) {
    boost::asio::co_spawn(rt->executor(), [&]() -> boost::asio::awaitable<void> {
      ++started;
      auto permit = co_await sem.acquire();
      if (!permit) ++failed;
    }, boost::asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 10; }));
  sem.close();
  EXPECT_TRUE(eventually([&] { return failed.load() == 10; }));
}

INSTANTIATE_TEST_SUITE_P(Workers, OnWorkers, ::testing::Values(1, 4));

}  // namespace
}  // namespace zu::runtime
