/*
 * Sleeps on an Asio timer and reports whether the sleeper was cancelled meanwhile.
 */
#include "providers/clock/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zu::providers {

boost::asio::awaitable<void> SteadyClock::sleep(std::chrono::nanoseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(duration);
  // The tuple form returns the error code as a value, so a cancelled wait does not throw.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<bool> sleep_unless_cancelled(Clock& clock, std::chrono::nanoseconds duration) {
  auto sleep = clock.sleep(duration);
  co_await std::move(sleep);
  // Asked after the sleep, because a cancelled sleep ends like a full one.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() == boost::asio::cancellation_type::none;
}

}  // namespace zu::providers
