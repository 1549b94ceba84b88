#pragma once
// A provider exchange raced against the run's stop, the stop looked at first: before the exchange
// starts (a stop then sends nothing) and on every wake-up. A result the exchange gave at the very
// wake-up that saw the stop is kept beside the stop, so the caller can keep what was paid for.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/race.hpp"
#include "runtime/async/stop_signal.hpp"

namespace zu::runtime {

template <class T>
struct RacedExchange {
  std::optional<T> result;  // what the exchange gave, if it gave anything
  bool stopped = false;     // the stop was seen
  bool started = true;      // false when the stop was raised before the exchange could start
};

namespace detail {

template <class T>
boost::asio::awaitable<void> fill_slot(boost::asio::awaitable<T> operation, std::shared_ptr<std::optional<T>> slot) {
  T result = co_await std::move(operation);
  *slot = std::move(result);
}

}  // namespace detail

template <class T>
boost::asio::awaitable<RacedExchange<T>> race_exchange(StopSignal stop, boost::asio::awaitable<T> operation) {
  if (stop.raised()) co_return RacedExchange<T>{std::nullopt, true, false};
  // The slot is filled inside the branch before it returns, and read only once the race has let the
  // branch go, so a result never races its reader.
  auto slot = std::make_shared<std::optional<T>>();
  auto branch = detail::fill_slot<T>(std::move(operation), slot);
  auto wait = race(RaceOrder::Fixed, wait_stopped(stop), std::move(branch));
  auto won = co_await std::move(wait);
  co_return RacedExchange<T>{std::move(*slot), won.index() == 0, true};
}

}  // namespace zu::runtime
