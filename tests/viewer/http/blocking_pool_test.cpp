// The blocking pool: its named threads, how many tasks run and are admitted, the order of waiters,
// failures as values, and what a stop does to tasks in flight and waiting.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "gate.hpp"
#include "core/util/stop_scope.hpp"
#include "viewer/http/blocking_pool.hpp"

namespace zu::viewer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Gate;

class BlockingPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { context_.run(); });
  }
  void TearDown() override {
    if (pool_) pool_->stop();
    work_.reset();
    thread_.join();
  }
  BlockingPool& start(BlockingPool::Options options) {
    auto pool = BlockingPool::start(std::move(options));
    EXPECT_TRUE(pool.has_value());
    pool_ = std::move(*pool);
    return *pool_;
  }
  template <typename F>
  auto spawn(F task) {
    return asio::co_spawn(context_, pool_->run(std::move(task)), asio::use_future);
  }
  // Waits until the condition holds, at most five seconds.
  template <typename P>
  bool eventually(P p) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (p()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return p();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::thread thread_;
  std::unique_ptr<BlockingPool> pool_;
};

TEST_F(BlockingPoolTest, TasksRunOnThreadsNamedForThePool) {
  start({});
  auto name = spawn([] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf) + "|" + core::current_thread_name();
  });
  auto got = name.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "zu-view-blk|zu-view-blk");
}

TEST_F(BlockingPoolTest, FourRunAtOnceAndSixtyFourAreAdmitted) {
  start({});
  Gate gate;
  std::atomic<int> running{0}, most{0}, started{0};
  std::vector<std::future<core::Result<void>>> results;
  for (int i = 0; i < 70; ++i)
    results.push_back(spawn([&] {
      int now = ++running;
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      ++started;
      gate.wait();
      --running;
    }));
  ASSERT_TRUE(eventually([&] { return pool_->waiting_for_admission() == 6; }));
  EXPECT_TRUE(eventually([&] { return started == 4; }));
  // A fifth start that must not come has no event to wait on: a short real wait gives it its chance.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 4);
  gate.open();
  for (auto& r : results) EXPECT_TRUE(r.get().has_value());
  EXPECT_EQ(most.load(), 4);
  EXPECT_EQ(started.load(), 70);
}

TEST_F(BlockingPoolTest, WaitersAreAdmittedInArrivalOrder) {
  start({.threads = 1, .admitted = 1});
  Gate gate;
  std::mutex m;
  std::vector<int> order;
  std::vector<std::future<core::Result<void>>> results;
  results.push_back(spawn([&] { gate.wait(); }));
  for (int i = 0; i < 20; ++i)
    results.push_back(spawn([&, i] {
      std::lock_guard l(m);
      order.push_back(i);
    }));
  ASSERT_TRUE(eventually([&] { return pool_->waiting_for_admission() == 20; }));
  gate.open();
  for (auto& r : results) EXPECT_TRUE(r.get().has_value());
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST_F(BlockingPoolTest, AnEscapedExceptionIsAFailedTask) {
  start({});
  auto thrown = spawn([]() -> int { throw std::runtime_error("boom"); });
  auto odd = spawn([]() -> int { throw 7; });
  auto fine = spawn([] { return 42; });
  auto t = thrown.get();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "blocking task failed: boom");
  auto o = odd.get();
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message, "blocking task failed: an unknown exception");
  EXPECT_EQ(fine.get().value(), 42);
}

TEST_F(BlockingPoolTest, StopFailsWaitersAndFinishesTasksInFlight) {
  start({.threads = 1, .admitted = 1});
  Gate gate;
  std::atomic<bool> began{false};
  std::atomic<bool> finished{false};
  auto in_flight = spawn([&] {
    began = true;
    gate.wait();
    finished = true;
    return 1;
  });
  auto waiting = spawn([] { return 2; });
  // In flight means running on a thread: admitted alone, it may not have been handed over yet.
  ASSERT_TRUE(eventually([&] { return began.load() && pool_->waiting_for_admission() == 1; }));
  std::thread stopper([&] { pool_->stop(); });
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto w = waiting.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "blocking task failed: the blocking pool has stopped");
  EXPECT_FALSE(finished.load());  // the stop is still waiting for it
  gate.open();
  stopper.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(in_flight.get().value(), 1);
  auto late = spawn([] { return 3; });
  EXPECT_FALSE(late.get().has_value());
}

TEST_F(BlockingPoolTest, AbandonedWorkSeesTheRequestOnlyInsideItsTasks) {
  start({.threads = 2});
  std::atomic<bool> entered{false};
  auto looping = spawn([&] {
    entered = true;
    // Gives up when asked, or fails the test after ten seconds.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;)
      if (core::stop_requested()) return true;
    return false;
  });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  EXPECT_FALSE(core::stop_requested());
  pool_->abandon_work();
  ASSERT_EQ(looping.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(looping.get().value());
  EXPECT_FALSE(core::stop_requested());  // this thread runs no task of the pool
  EXPECT_TRUE(spawn([] { return core::stop_requested(); }).get().value());  // later tasks see it at once
}

}  // namespace
}  // namespace zu::viewer
