/*
 * Simulated time and the list of parked waits live in one State, shared by the clock and each wait
 * it hands out, under one mutex. Asking for a wait only records the request; the wait joins the
 * list when it is first polled before its instant. advance moves time and wakes the waits that are
 * due, and each takes itself off the list at its next poll or on destruction.
 */
#include "calls/manual_call_clock.hpp"

#include <algorithm>
#include <list>

namespace zu::testing {

using runtime::Elapsed;
using runtime::PollContext;
using runtime::Waker;

struct ManualCallClock::State {
  struct Sleeper {
    Instant at;
    Waker waker;
  };
  mutable std::mutex m;
  mutable std::condition_variable parked;
  Instant now{0};
  // A std::list, because each wait keeps an iterator to its own entry, which must stay valid while
  // other entries come and go.
  std::list<Sleeper> sleepers;
  std::vector<Instant> asked;
  std::vector<std::chrono::nanoseconds> delays;
};

namespace {

class ManualWait final : public runtime::ClockWait::Impl {
 public:
  ManualWait(std::shared_ptr<ManualCallClock::State> state, runtime::CallClock::Instant at)
      : state_(std::move(state)), at_(at) {}
  // A wait dropped while parked removes its entry, so it is no longer counted or woken.
  ~ManualWait() override {
    std::lock_guard lock(state_->m);
    if (entry_) state_->sleepers.erase(*entry_);
  }

  std::optional<Elapsed> poll(const PollContext& cx) override {
    std::lock_guard lock(state_->m);
    if (state_->now >= at_) {
      if (entry_) state_->sleepers.erase(*entry_);
      // Cleared so that the destructor does not erase the same entry a second time.
      entry_.reset();
      return Elapsed{};
    }
    // Polling again replaces the waker in place, so one wait counts as one sleeper however often
    // it is polled.
    if (entry_) {
      (*entry_)->waker = cx.waker;
    } else {
      state_->sleepers.push_back({at_, cx.waker});
      entry_ = std::prev(state_->sleepers.end());
      state_->parked.notify_all();
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<ManualCallClock::State> state_;
  runtime::CallClock::Instant at_;
  std::optional<std::list<ManualCallClock::State::Sleeper>::iterator> entry_;
};

}  // namespace

ManualCallClock::ManualCallClock() : state_(std::make_shared<State>()) {}

runtime::CallClock::Instant ManualCallClock::now() const {
  std::lock_guard lock(state_->m);
  return state_->now;
}

runtime::ClockWait ManualCallClock::wait_until(Instant instant) const {
  {
    std::lock_guard lock(state_->m);
    state_->asked.push_back(instant);
    state_->delays.push_back(instant - state_->now);
  }
  return runtime::ClockWait(std::make_unique<ManualWait>(state_, instant));
}

void ManualCallClock::advance(std::chrono::nanoseconds step) {
  // Wakers are copied under the lock and called after its release, since a woken task may poll at
  // once and take the same mutex.
  std::vector<Waker> due;
  {
    std::lock_guard lock(state_->m);
    state_->now += step;
    for (const auto& s : state_->sleepers)
      if (s.at <= state_->now) due.push_back(s.waker);
  }
  for (const auto& w : due) w.wake();
}

std::size_t ManualCallClock::sleepers() const {
  std::lock_guard lock(state_->m);
  return state_->sleepers.size();
}

bool ManualCallClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds patience) const {
  std::unique_lock lock(state_->m);
  return state_->parked.wait_for(lock, patience, [&] { return state_->sleepers.size() >= count; });
}

std::vector<runtime::CallClock::Instant> ManualCallClock::asked() const {
  std::lock_guard lock(state_->m);
  return state_->asked;
}

std::vector<std::chrono::nanoseconds> ManualCallClock::asked_delays() const {
  std::lock_guard lock(state_->m);
  return state_->delays;
}

}  // namespace zu::testing
