#pragma once
// The polling model every wait of the run side is written in. A wait is a pollable: an object whose
// `poll` either returns its result or registers the given waker and returns nothing, and whose
// destruction cancels it (a permit granted to a dropped wait is handed back). The race polls its
// branches in a chosen order and drops the losers; `AsyncWait` turns any pollable into an Asio
// asynchronous operation, so `co_await` works on all of them.

#include <concepts>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

namespace zu::runtime {

// What a waker wakes: the task that parked a wait. Waking never runs that task inline; the target
// schedules it on its own executor.
class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() noexcept = 0;
};

// A handle that asks the task parked on a wait to poll it again. Copies share one target.
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<WakeTarget> target) : target_(std::move(target)) {}

  void wake() const noexcept {
    if (target_) target_->wake();
  }
  bool wakes_same_as(const Waker& other) const noexcept { return target_ == other.target_; }

 private:
  std::shared_ptr<WakeTarget> target_;
};

// What one poll is given: the waker to register, and the executor of the waiting task, on which
// timers and branch coroutines are started.
struct PollContext {
  const Waker& waker;
  const boost::asio::any_io_executor& executor;
};

// Results of waits that carry nothing.
struct Stopped {};   // the stop signal was raised, or its last holder let go of it
struct Elapsed {};   // a deadline passed
struct Notified {};  // a notification fired
struct Done {};      // a branch coroutine returned

template <class P>
concept Pollable = std::move_constructible<P> && requires(P& p, const PollContext& cx) {
  typename P::output_type;
  { p.poll(cx) } -> std::same_as<std::optional<typename P::output_type>>;
};

namespace detail {

// Asks a pollable that is being dropped whether it has let go of everything; most drop at once, a
// branch coroutine first has to unwind.
template <Pollable P>
bool drop_ready(P& p, const PollContext& cx) {
  if constexpr (requires { { p.poll_drop(cx) } -> std::same_as<bool>; })
    return p.poll_drop(cx);
  else
    return true;
}

}  // namespace detail
}  // namespace zu::runtime
