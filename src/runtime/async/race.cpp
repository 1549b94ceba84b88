/*
 * Picks a race's starting branch and launches its coroutines.
 */
#include "runtime/async/race.hpp"

#include <random>

namespace zu::runtime::detail {

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand source{std::random_device{}()};
  // Both bounds are inclusive, so n must be at least 1.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(source);
}

void spawn_branch(const boost::asio::strand<boost::asio::any_io_executor>& strand, boost::asio::awaitable<void> body,
                  boost::asio::cancellation_slot slot, std::shared_ptr<void> keep) {
  // The handler ignores the exception because run_branch() already stores the body's in the slot.
  boost::asio::co_spawn(strand, std::move(body),
                        boost::asio::bind_cancellation_slot(slot, [keep = std::move(keep)](std::exception_ptr) {}));
}

}  // namespace zu::runtime::detail
