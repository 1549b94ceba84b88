/*
 * Keeps virtual time in now_ and parks each sleeper on a real timer that serves only as a wake-up
 * signal. sleep registers a deadline and waits; advance moves now_ and cancels the timers that are
 * due. The mutex guards the time and both lists and is not held across a wait.
 */
#include "manual_clock.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zu::testing {

std::chrono::nanoseconds ManualClock::elapsed() const {
  std::lock_guard lock(mutex_);
  return now_;
}

boost::asio::awaitable<void> ManualClock::sleep(std::chrono::nanoseconds duration) {
  auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
  // Set so far off that only a cancel ends the wait.
  timer->expires_at(boost::asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mutex_);
    requested_.push_back(duration);
    if (duration <= std::chrono::nanoseconds::zero()) co_return;
    if (jumping_) {
      now_ += duration;
      timer->expires_at(boost::asio::steady_timer::time_point::min());
    } else {
      sleepers_.push_back({now_ + duration, timer});
    }
  }
  if (jumping_) {
    // Completes through the timer, so a cancelled caller still sees its cancellation.
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return;
  }
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::lock_guard lock(mutex_);
  // Needed when the caller was cancelled; advance has already removed the sleepers it wakes.
  std::erase_if(sleepers_, [&](const Sleeper& s) { return s.timer == timer; });
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  now_ += step;
  for (auto it = sleepers_.begin(); it != sleepers_.end();) {
    // A sleep of 10 s begun at 5 s is due at 15 s: it stays at 14 s and wakes at 15 s.
    if (it->deadline <= now_) {
      auto timer = it->timer;
      // Posted, so that the timer is touched on its own executor; the captured pointer keeps it
      // alive until then.
      boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      it = sleepers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::vector<std::chrono::nanoseconds> ManualClock::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

}  // namespace zu::testing
