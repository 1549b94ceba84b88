// The stop signal on real threads: child signals following their parents from any thread, waits woken
// on their own executors, and signals dropped unraised.

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/async/stop_signal.hpp"
#include "test_support.hpp"

namespace zu::runtime {
namespace {

using testing::eventually;
using testing::start_runtime;

TEST(StopSignal, ChildOfARaisedParentIsRaisedWhenMade) {
  StopSignal parent;
  // No later raise will reach a child made from here on, so child() itself has to carry the raised
  // state over.
  parent.raise();
  EXPECT_TRUE(parent.child().raised());
}

TEST(StopSignal, ChildrenFollowTheirParentsAndNeverTheOtherWay) {
  StopSignal run;
  StopSignal step_a = run.child();
  StopSignal step_b = run.child();
  StopSignal request = step_a.child();
  EXPECT_FALSE(step_a.raise());
  EXPECT_TRUE(request.raised()) << "a grandchild follows its parent";
  EXPECT_FALSE(run.raised()) << "a child never raises its parent";
  EXPECT_FALSE(step_b.raised()) << "nor its siblings";
  run.raise();
  EXPECT_TRUE(step_b.raised());
}

TEST(StopSignal, RaisingReachesLiveChildrenAmongManyGoneOnes) {
  StopSignal run;
  std::vector<StopSignal> kept;
  for (int i = 0; i < 1000; ++i) {
    StopSignal c = run.child();
    // Every tenth handle is copied and outlives its iteration, 100 in all; the other 900 are gone
    // before the raise. The check below reads the copies, so a copy must share its state with the
    // child it came from.
    if (i % 10 == 0) kept.push_back(c);
  }
  run.raise();
  for (auto& c : kept) EXPECT_TRUE(c.raised());
}

TEST(StopSignal, ChildMadeOnAPlainThreadFollowsItsParent) {
  auto rt = start_runtime(1);
  StopSignal run;
  std::optional<StopSignal> step;
  // Starts true so that the assertion passes only if the plain thread ran and wrote false. The
  // join orders that write, and the one to `step`, before the reads.
  bool had_runtime = true;
  std::thread plain([&] {
    had_runtime = current_runtime().has_value();
    step = run.child();
  });
  plain.join();
  ASSERT_FALSE(had_runtime);
  std::atomic<bool> woke{false};
  // Nothing waits for this coroutine to park, so the raise may come before or after its wait
  // begins. Both orders must wake it.
  boost::asio::co_spawn(rt->executor(), [s = *step, &woke]() -> boost::asio::awaitable<void> {
    co_await wait_stopped(s);
    woke = true;
  }, boost::asio::detached);
  run.raise();
  EXPECT_TRUE(step->raised());
  EXPECT_TRUE(eventually([&] { return woke.load(); }));
}

TEST(StopSignal, AChildMadeWhileTheParentIsRaisedEndsRaised) {
  for (int round = 0; round < 300; ++round) {
    StopSignal parent;
    std::optional<StopSignal> kid;
    // The barrier lets child() and raise() overlap. The child is either linked in time to be told
    // of the raise or made late enough to start raised; a gap between the two would leave it
    // unraised in some round.
    std::barrier go(2);
    std::thread maker([&] {
      go.arrive_and_wait();
      kid = parent.child();
    });
    go.arrive_and_wait();
    parent.raise();
    maker.join();
    ASSERT_TRUE(kid->raised()) << "round " << round;
  }
}

TEST(StopSignal, ParentDroppedUnraisedEndsItsWaitsButLeavesChildrenRunning) {
  auto rt = start_runtime(1);
  std::optional<StopSignal> run(std::in_place);
  StopSignal step = run->child();
  // Three states: -1 while the wait runs, 0 when it ended without a raise, 1 when it saw one.
  std::atomic<int> seen{-1};
  std::atomic<bool> step_wait_ended{false};
  boost::asio::co_spawn(rt->executor(), [rx = run->subscribe(), &seen]() mutable -> boost::asio::awaitable<void> {
    seen = (co_await wait_flag_raised(std::move(rx))) ? 1 : 0;
  }, boost::asio::detached);
  boost::asio::co_spawn(rt->executor(), [rx = step.subscribe(), &step_wait_ended]() mutable -> boost::asio::awaitable<void> {
    co_await wait_flag_raised(std::move(rx));
    step_wait_ended = true;
  }, boost::asio::detached);
  // The coroutines captured only what subscribe() returned, so this drops the test's one handle to
  // the parent.
  run.reset();
  EXPECT_TRUE(eventually([&] { return seen.load() == 0; })) << "the wait ended, and saw no raise";
  EXPECT_FALSE(step.raised());
  // A wake that must not come has no event to wait on: a short real wait gives a wrong one its chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(step_wait_ended.load());
  step.raise();
  EXPECT_TRUE(eventually([&] { return step_wait_ended.load(); }));
}

class RaiseOnRuntime : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RaiseOnRuntime, WakesEveryWaiterOnItsOwnWorkers) {
  auto rt = start_runtime(GetParam());
  StopSignal stop;
  constexpr int kWaiters = 200;
  std::atomic<int> parked{0};
  std::atomic<int> woke{0};
  std::mutex m;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kWaiters; ++i) {
    boost::asio::co_spawn(rt->executor(), [&, s = stop]() -> boost::asio::awaitable<void> {
      // Counted before the wait, so 200 parked means each coroutine has started, not that each is
      // suspended; some may meet a signal already raised.
      ++parked;
      co_await wait_stopped(s);
      bool on_runtime = current_runtime().has_value();
      {
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
      }
      // A waiter resumed off the runtime is not counted, and the test then times out. Counting
      // after the insert means all ids are in the set once `woke` reaches 200.
      if (on_runtime) ++woke;
    }, boost::asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return parked.load() == kWaiters; }));
  std::thread::id raiser;
  std::thread plain([&] {
    raiser = std::this_thread::get_id();
    stop.raise();
  });
  plain.join();
  ASSERT_TRUE(eventually([&] { return woke.load() == kWaiters; }));
  std::lock_guard lock(m);
  EXPECT_EQ(threads.count(raiser), 0u) << "no waiter ran on the raising thread";
  EXPECT_LE(threads.size(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Workers, RaiseOnRuntime, ::testing::Values(1, 4));

}  // namespace
}  // namespace zu::runtime
