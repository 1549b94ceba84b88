/*
 * Puts a task's exception into words and launches a coroutine without reporting its completion.
 */
#include "runtime/async/task.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zu::runtime::detail {

std::string task_failure_text(const std::exception_ptr& e) {
  try {
    // Rethrowing lets the handlers sort by type: std::runtime_error("disk") yields "task failed:
    // disk".
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("task failed: ") + x.what();
  } catch (...) {
    return "task failed";
  }
}

void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body) {
  boost::asio::co_spawn(executor, std::move(body), boost::asio::detached);
}

}  // namespace zu::runtime::detail
