#include "runtime/calls/open_calls.hpp"

#include "runtime/async/runtime.hpp"

namespace zu::runtime {

void OpenCallCounter::bump() {
  std::lock_guard lock(update_);
  cell_.send(cell_.borrow() + 1);
}

void OpenCallCounter::drop() {
  std::lock_guard lock(update_);
  std::uint64_t now = cell_.borrow();
  cell_.send(now == 0 ? 0 : now - 1);
}

void wait_open_calls_changed(const std::shared_ptr<OpenCallCounter>& counter,
                             const boost::asio::any_io_executor& executor) {
  // The subscription holds the cell, not the counter, so the counter's owner going away ends the wait.
  WatchReceiver<std::uint64_t> rx = counter->subscribe();
  block_on(executor, rx.changed());
}

}  // namespace zu::runtime
