#pragma once
// A clock that moves only when a test says so: waits end when `advance` reaches their instant, so
// pacing slots, retry delays, polls and back-off are tested without waiting. A jumping clock moves
// itself instead: each wait moves time on to its instant and ends at once. It records every wait asked
// of it, and a test thread can block until some number of waits are parked on it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/calls/call_clock.hpp"

namespace zu::testing {

class ManualClock final : public runtime::CallClock {
 public:
  ManualClock();
  static std::shared_ptr<ManualClock> jumping();

  Instant now() const override;
  runtime::ClockWait wait_until(Instant instant) const override;

  // Moves time on and wakes every wait whose instant it reached.
  void advance(std::chrono::nanoseconds step);
  // Waits parked now.
  std::size_t sleepers() const;
  // Blocks until at least `count` waits are parked; false after the patience ran out.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds patience = std::chrono::seconds(20)) const;
  // Every wait asked for, in order, as its delay from the moment it was asked.
  std::vector<std::chrono::nanoseconds> asked_delays() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zu::testing
