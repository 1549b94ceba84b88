#pragma once
// Waits on the monotonic clock. The deadline is set on the first poll (the duration counts from then);
// a deadline too far to represent becomes thirty years ahead. With no duration the wait never
// completes, so a race branch of it can never win.

#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "runtime/async/async_wait.hpp"

namespace zu::runtime {

class Deadline : public AsyncWait<Deadline, Elapsed> {
 public:
  using clock = std::chrono::steady_clock;

  explicit Deadline(std::optional<clock::duration> duration) : duration_(duration) {}
  Deadline(Deadline&&) noexcept = default;

  std::optional<Elapsed> poll(const PollContext& cx);

 private:
  std::optional<clock::duration> duration_;
  std::optional<clock::time_point> deadline_;
  std::optional<boost::asio::steady_timer> timer_;
};

namespace detail {

// The duration in the clock's units, cut to the largest one the clock holds.
template <class Rep, class Period>
Deadline::clock::duration clock_duration(std::chrono::duration<Rep, Period> d) {
  using D = Deadline::clock::duration;
  using Wide = std::chrono::duration<long double, D::period>;
  Wide wide = d;
  if (wide >= Wide(static_cast<long double>(D::max().count()))) return D::max();
  if (wide <= Wide::zero()) return D::zero();
  return std::chrono::duration_cast<D>(d);
}

}  // namespace detail

template <class Rep, class Period>
Deadline sleep_for(std::chrono::duration<Rep, Period> d) {
  return Deadline(detail::clock_duration(d));
}

// A step's time limit: with none, pending for ever.
inline Deadline wait_time_limit(std::nullopt_t) { return Deadline(std::nullopt); }
template <class Rep, class Period>
Deadline wait_time_limit(std::optional<std::chrono::duration<Rep, Period>> limit) {
  if (!limit) return Deadline(std::nullopt);
  return Deadline(detail::clock_duration(*limit));
}

}  // namespace zu::runtime
