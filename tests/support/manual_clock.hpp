#pragma once
// A provider clock that moves only when a test says so: sleeps complete when `advance` passes their
// deadline, so polling and back-off are tested without waiting. A jumping clock moves itself instead:
// each sleep records its duration, moves time on by it and completes at once.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "providers/clock/clock.hpp"

namespace zu::testing {

class ManualClock final : public providers::Clock {
 public:
  ManualClock() = default;
  static std::shared_ptr<ManualClock> jumping() {
    auto clock = std::make_shared<ManualClock>();
    clock->jumping_ = true;
    return clock;
  }

  std::chrono::nanoseconds elapsed() const override;
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

  // Moves time on and wakes every sleep whose deadline it reached.
  void advance(std::chrono::nanoseconds step);
  // How many sleeps are waiting now.
  std::size_t sleepers() const;
  // Every duration asked of sleep, in order.
  std::vector<std::chrono::nanoseconds> requested() const;

 private:
  struct Sleeper {
    std::chrono::nanoseconds deadline;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  mutable std::mutex mutex_;
  std::chrono::nanoseconds now_{0};
  std::vector<Sleeper> sleepers_;
  std::vector<std::chrono::nanoseconds> requested_;
  bool jumping_ = false;
};

}  // namespace zu::testing
