/*
 * Turns a duration into a fixed deadline, judged by the clock, with an Asio timer to wake the
 * poller.
 */
#include "runtime/async/deadline.hpp"

namespace zu::runtime {

std::optional<Elapsed> Deadline::poll(const PollContext& cx) {
  if (!duration_) return std::nullopt;
  auto now = clock::now();
  if (!deadline_) {
    constexpr auto far = std::chrono::hours(24 * 365 * 30);
    // Comparing with the room left before max() keeps the sum from overflowing.
    deadline_ = *duration_ > clock::time_point::max() - now ? now + far : now + *duration_;
  }
  if (now >= *deadline_) return Elapsed{};
  if (!timer_) {
    timer_.emplace(cx.executor, *deadline_);
    timer_->async_wait([w = cx.waker](const boost::system::error_code& e) {
      if (!e) w.wake();
    });
  }
  return std::nullopt;
}

}  // namespace zu::runtime
