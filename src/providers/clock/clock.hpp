#pragma once
// The provider clock adapters poll and back off on: monotonic time since the clock was made, and an
// asynchronous sleep on the runtime's timer. Tests substitute a clock they move by hand.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace zu::providers {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::nanoseconds elapsed() const = 0;
  // Completes after the duration; a cancelled sleep completes early, without an error.
  virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};

// Sleeps on the clock; false when the awaiting coroutine was cancelled (the race that awaits it dropped
// it), which the caller answers by returning at once.
boost::asio::awaitable<bool> sleep_unless_cancelled(Clock& clock, std::chrono::nanoseconds duration);

// The real clock: std::chrono::steady_clock and an Asio steady timer on the awaiting coroutine's
// executor.
class SteadyClock final : public Clock {
 public:
  SteadyClock() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::nanoseconds elapsed() const override { return std::chrono::steady_clock::now() - start_; }
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zu::providers
