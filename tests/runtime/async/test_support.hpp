#pragma once
// Shared by the wait tests: a waker that counts, a context for polling waits by hand, and running a
// coroutine on a runtime from the test's own thread with a generous time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/waker.hpp"

namespace zu::runtime::testing {

constexpr auto kPatience = std::chrono::seconds(20);

struct CountingTarget : WakeTarget {
  std::atomic<int> wakes{0};
  void wake() noexcept override { wakes.fetch_add(1); }
};

// Polls waits by hand, as a task would: one waker, one executor that nothing runs.
struct HandPoll {
  boost::asio::io_context io;
  std::shared_ptr<CountingTarget> target = std::make_shared<CountingTarget>();
  Waker waker{target};
  boost::asio::any_io_executor executor = io.get_executor();
  PollContext cx{waker, executor};

  int wakes() const { return target->wakes.load(); }
  template <class P>
  auto poll(P& p) {
    return p.poll(cx);
  }
};

inline std::unique_ptr<Runtime> start_runtime(std::size_t threads) {
  auto rt = Runtime::start("zu-test-worker", threads);
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Runs the coroutine `f` makes on `executor` and waits for its result on the calling thread. `f` is
// kept alive until the coroutine ends, so a lambda coroutine may capture.
template <class F>
auto run_on(const boost::asio::any_io_executor& executor, F f) {
  auto done = boost::asio::co_spawn(executor, std::move(f), boost::asio::use_future);
  if (done.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish in time";
    std::abort();
  }
  return done.get();
}

// Waits until `cond` holds, checking every millisecond; false after the time-out.
template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zu::runtime::testing
