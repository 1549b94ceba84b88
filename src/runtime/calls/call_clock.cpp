#include "runtime/calls/call_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zu::runtime {

namespace {

// The timer is armed at the first poll, for what is left until the instant then.
class SteadyWait final : public ClockWait::Impl {
 public:
  SteadyWait(const SteadyCallClock& clock, CallClock::Instant instant) : clock_(clock), instant_(instant) {}

  std::optional<Elapsed> poll(const PollContext& cx) override {
    if (!deadline_) {
      auto left = instant_ - clock_.now();
      if (left <= CallClock::Instant::zero()) return Elapsed{};
      deadline_.emplace(sleep_for(left));
    }
    return deadline_->poll(cx);
  }

 private:
  const SteadyCallClock& clock_;
  CallClock::Instant instant_;
  std::optional<Deadline> deadline_;
};

}  // namespace

CallClock::Instant SteadyCallClock::now() const {
  return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now() - origin_);
}

ClockWait SteadyCallClock::wait_until(Instant instant) const {
  return ClockWait(std::make_unique<SteadyWait>(*this, instant));
}

boost::asio::awaitable<void> sleep_on(const CallClock& clock, std::chrono::nanoseconds duration) {
  auto wait = clock.wait_until(clock.now() + duration);
  // A cancelled wait ends with operation_aborted, which the tuple keeps from unwinding the caller.
  (void)co_await std::move(wait)(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<bool> sleep_unless_cancelled(const CallClock& clock, std::chrono::nanoseconds duration) {
  auto sleep = sleep_on(clock, duration);
  co_await std::move(sleep);
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() == boost::asio::cancellation_type::none;
}

}  // namespace zu::runtime
