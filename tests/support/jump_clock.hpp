#pragma once
// A provider clock whose sleeps return at once after moving time on by their duration, recording
// each one: polling cadences and deadlines are tested by what was asked, without waiting.

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/clock/clock.hpp"

namespace zu::testing {

class JumpClock final : public providers::Clock {
 public:
  std::chrono::nanoseconds elapsed() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      now_ += duration;
      slept_.push_back(duration);
    }
    co_return;
  }
  void advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
  }
  std::vector<std::chrono::nanoseconds> slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds now_{0};
  std::vector<std::chrono::nanoseconds> slept_;
};

}  // namespace zu::testing
