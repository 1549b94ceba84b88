/*
 * Time moves in two ways here: by advance, which wakes the parked waits that are due, or, on a
 * jumping clock, by wait_until itself. The clock and its waits share one State under one mutex, so
 * a wait can outlive the clock object. A wait parks at its first poll before its instant and
 * leaves the list when polled at or after it, or when destroyed.
 */
#include "calls/manual_clock.hpp"

#include <algorithm>
#include <list>

namespace zu::testing {

using runtime::Elapsed;
using runtime::PollContext;
using runtime::Waker;

struct ManualClock::State {
  struct Sleeper {
    Instant at;
    Waker waker;
  };
  mutable std::mutex m;
  mutable std::condition_variable parked;
  Instant now{0};
  std::list<Sleeper> sleepers;
  std::vector<std::chrono::nanoseconds> delays;
  bool jumping = false;
};

namespace {

class ManualWait final : public runtime::ClockWait::Impl {
 public:
  ManualWait(std::shared_ptr<ManualClock::State> state, runtime::CallClock::Instant at)
      : state_(std::move(state)), at_(at) {}
  ~ManualWait() override {
    std::lock_guard lock(state_->m);
    if (entry_) state_->sleepers.erase(*entry_);
  }

  std::optional<Elapsed> poll(const PollContext& cx) override {
    std::lock_guard lock(state_->m);
    if (state_->now >= at_) {
      if (entry_) state_->sleepers.erase(*entry_);
      entry_.reset();
      return Elapsed{};
    }
    if (entry_) {
      (*entry_)->waker = cx.waker;
    } else {
      // Parking happens here and not in wait_until, so wait_for_sleepers returns only once enough
      // waits have really been polled.
      state_->sleepers.push_back({at_, cx.waker});
      entry_ = std::prev(state_->sleepers.end());
      state_->parked.notify_all();
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<ManualClock::State> state_;
  runtime::CallClock::Instant at_;
  std::optional<std::list<ManualClock::State::Sleeper>::iterator> entry_;
};

}  // namespace

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}

std::shared_ptr<ManualClock> ManualClock::jumping() {
  auto clock = std::make_shared<ManualClock>();
  // Set before the clock is handed to anyone, which is why the flag is written without the lock.
  clock->state_->jumping = true;
  return clock;
}

runtime::CallClock::Instant ManualClock::now() const {
  std::lock_guard lock(state_->m);
  return state_->now;
}

runtime::ClockWait ManualClock::wait_until(Instant instant) const {
  {
    std::lock_guard lock(state_->m);
    // The delay is taken before any jump. On a jumping clock at 2s, a wait until 5s records 3s and
    // then sets time to 5s, so its first poll finishes without parking; the other order would
    // record 0.
    state_->delays.push_back(instant - state_->now);
    // An instant already past leaves time alone, so a jump never moves it backwards.
    if (state_->jumping && instant > state_->now) state_->now = instant;
  }
  return runtime::ClockWait(std::make_unique<ManualWait>(state_, instant));
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  std::vector<Waker> due;
  {
    std::lock_guard lock(state_->m);
    state_->now += step;
    for (const auto& s : state_->sleepers)
      if (s.at <= state_->now) due.push_back(s.waker);
  }
  // Called with the mutex free, because waking may lead straight into poll, which locks it.
  for (const auto& w : due) w.wake();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->m);
  return state_->sleepers.size();
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds patience) const {
  std::unique_lock lock(state_->m);
  return state_->parked.wait_for(lock, patience, [&] { return state_->sleepers.size() >= count; });
}

std::vector<std::chrono::nanoseconds> ManualClock::asked_delays() const {
  std::lock_guard lock(state_->m);
  return state_->delays;
}

}  // namespace zu::testing
