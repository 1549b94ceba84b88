// The real provider clock and the manual clock of tests: sleeps end when time has moved far enough,
// and only then.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "manual_clock.hpp"
#include "providers/clock/clock.hpp"

namespace zu::providers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

// Runs sleeping coroutines on an io_context and checks when they resume. The real clock is
// measured by its own elapsed() around one sleep, with a lower bound alone, since a timer may fire
// late. The manual clock moves by advance(), and the context has to be polled after each step,
// because the woken coroutines run there and not inside the test body.
TEST(SteadyClock, SleepWaitsOnTheRuntimesTimer) {
  SteadyClock clock;
  asio::io_context io;
  nanoseconds before{}, after{};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    before = clock.elapsed();
    co_await clock.sleep(milliseconds(30));
    after = clock.elapsed();
  }, asio::detached);
  io.run();
  EXPECT_GE(after - before, milliseconds(30));
}

TEST(ManualClock, SleepsEndOnlyWhenAdvancedPastTheirDeadline) {
  testing::ManualClock clock;
  asio::io_context io;
  std::vector<int> woke;
  for (int i : {1, 2}) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      co_await clock.sleep(seconds(10 * i));
      woke.push_back(i);
    }, asio::detached);
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await clock.sleep(nanoseconds(0));
    woke.push_back(0);
  }, asio::detached);
  io.poll();
  EXPECT_EQ(woke, std::vector<int>{0});
  EXPECT_EQ(clock.sleepers(), 2u);
  // At 9 seconds the nearest deadline, 10, is still ahead, so polling wakes nobody; one more
  // second reaches it exactly, and that is enough.
  clock.advance(seconds(9));
  io.poll();
  EXPECT_EQ(woke, std::vector<int>{0});
  clock.advance(seconds(1));
  io.poll();
  EXPECT_EQ(woke, (std::vector<int>{0, 1}));
  clock.advance(seconds(15));
  io.run();
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(clock.elapsed(), seconds(25));
  // Requests are kept in the order the coroutines started, the zero sleep included.
  EXPECT_EQ(clock.requested(), (std::vector<nanoseconds>{seconds(10), seconds(20), nanoseconds(0)}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace zu::providers
