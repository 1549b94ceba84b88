#pragma once
// The one clock of the call side: pacing's start slots and the retry delays read it and wait on it
// through a wait the races take like any other, and adapters poll and back off on it. Tests hand in a
// clock they move by hand.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/async_wait.hpp"
#include "runtime/async/deadline.hpp"

namespace zu::runtime {

// Completes once the clock reaches its instant; dropping it withdraws it.
class ClockWait : public AsyncWait<ClockWait, Elapsed> {
 public:
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual std::optional<Elapsed> poll(const PollContext& cx) = 0;
  };

  explicit ClockWait(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ClockWait(ClockWait&&) noexcept = default;

  std::optional<Elapsed> poll(const PollContext& cx) { return impl_->poll(cx); }

 private:
  std::unique_ptr<Impl> impl_;
};

class CallClock {
 public:
  // Monotonic time since the clock's own origin.
  using Instant = std::chrono::nanoseconds;

  virtual ~CallClock() = default;
  virtual Instant now() const = 0;
  // Ready at once for an instant already reached.
  virtual ClockWait wait_until(Instant instant) const = 0;
};

// std::chrono::steady_clock and the runtime's timers.
class SteadyCallClock final : public CallClock {
 public:
  SteadyCallClock() : origin_(std::chrono::steady_clock::now()) {}
  Instant now() const override;
  ClockWait wait_until(Instant instant) const override;

 private:
  std::chrono::steady_clock::time_point origin_;
};

// A sleep on the clock from an awaitable coroutine; a cancelled sleep completes early, without an error.
boost::asio::awaitable<void> sleep_on(const CallClock& clock, std::chrono::nanoseconds duration);

// Sleeps on the clock; false when the awaiting coroutine was cancelled (the race that awaits it dropped
// it), which the caller answers by returning at once.
boost::asio::awaitable<bool> sleep_unless_cancelled(const CallClock& clock, std::chrono::nanoseconds duration);

}  // namespace zu::runtime
