#pragma once
// A pollable that polls one it does not own. A race drops its losing branches; racing a borrowed wait
// leaves the wait itself in place, so the next wait (a second race, or a plain `co_await`) picks up
// where the first left off: a reply slot keeps its reply, a task handle its task.
//
//   auto won = co_await race(RaceOrder::Random, borrow(reply), wait_stopped(stop));
//   if (won.index() == 1) { ...; auto reply_now = co_await borrow(reply); }

#include <optional>

#include "runtime/async/async_wait.hpp"

namespace zu::runtime {

template <Pollable P>
class Borrowed : public AsyncWait<Borrowed<P>, typename P::output_type> {
 public:
  using output_type = typename P::output_type;

  explicit Borrowed(P& wait) : wait_(&wait) {}
  Borrowed(Borrowed&&) noexcept = default;

  // The lender's waker registration stays when this is dropped; waking a finished wait does nothing.
  std::optional<output_type> poll(const PollContext& cx) { return wait_->poll(cx); }

 private:
  P* wait_;
};

// The lender must outlive every wait on the borrowed one.
template <Pollable P>
Borrowed<P> borrow(P& wait) {
  return Borrowed<P>(wait);
}

}  // namespace zu::runtime
