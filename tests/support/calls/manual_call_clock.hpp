#pragma once
// A call-services clock that moves only when a test says so: waits end when `advance` reaches their
// instant, so pacing slots and retry delays are tested without waiting. It records every instant a
// wait was asked for, and a test thread can block until some number of waits are parked on it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/calls/call_clock.hpp"

namespace zu::testing {

class ManualCallClock final : public runtime::CallClock {
 public:
  ManualCallClock();

  Instant now() const override;
  runtime::ClockWait wait_until(Instant instant) const override;

  // Moves time on and wakes every wait whose instant it reached.
  void advance(std::chrono::nanoseconds step);
  // Waits parked now.
  std::size_t sleepers() const;
  // Blocks until at least `count` waits are parked; false after the patience ran out.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds patience = std::chrono::seconds(20)) const;
  // Every instant asked for, in order, and the same as delays from the moment each was asked.
  std::vector<Instant> asked() const;
  std::vector<std::chrono::nanoseconds> asked_delays() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zu::testing
