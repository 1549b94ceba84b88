#pragma once
// A control client's exchange with an owner under a deadline of at most one second, counted from the
// exchange's first run; the exchange is advanced before the deadline is looked at, so one that has its
// result when the deadline passes finishes.

#include <chrono>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"

namespace zu::runtime {

struct ExchangeElapsed {
  friend bool operator==(ExchangeElapsed, ExchangeElapsed) = default;
};

// The given limit, cut to one second.
std::chrono::nanoseconds effective_exchange_limit(std::chrono::nanoseconds limit);

// The exchange's own result, or elapsed (the exchange abandoned where it stood).
template <class T>
boost::asio::awaitable<std::variant<T, ExchangeElapsed>> bounded_control_exchange(std::chrono::nanoseconds limit,
                                                                                  boost::asio::awaitable<T> exchange) {
  auto won = co_await race(RaceOrder::Fixed, std::move(exchange), sleep_for(effective_exchange_limit(limit)));
  if (won.index() == 1) co_return ExchangeElapsed{};
  co_return std::get<0>(std::move(won));
}

}  // namespace zu::runtime
