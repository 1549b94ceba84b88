#include "runtime/calls/call_clock.hpp"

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

}  // namespace zu::runtime
