#pragma once
// The run's open-call counter: how many engine calls are in flight, in a watch cell whose every change
// wakes its waiters. The run driver blocks its own thread on a change when it has nothing to do; the
// run's end awaits the count reaching zero. Counting down at zero stays at zero and still wakes.

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/async/watch.hpp"

namespace zu::runtime {

struct IsIdle {
  bool operator()(std::uint64_t count) const { return count == 0; }
};
// Completes with true once the count is zero, or false once the counter is gone while it is not.
using IdleWait = WatchUntil<std::uint64_t, IsIdle>;

class OpenCallCounter {
 public:
  void bump();
  void drop();
  std::uint64_t count() const { return cell_.borrow(); }
  // A subscription that has seen the current count.
  WatchReceiver<std::uint64_t> subscribe() const { return cell_.subscribe(); }

 private:
  std::mutex update_;  // makes each read-and-replace one step
  WatchSender<std::uint64_t> cell_{0};
};

// Counts one open call for its life.
class OpenCallGuard {
 public:
  explicit OpenCallGuard(std::shared_ptr<OpenCallCounter> counter) : counter_(std::move(counter)) { counter_->bump(); }
  OpenCallGuard(OpenCallGuard&& other) noexcept : counter_(std::move(other.counter_)) {}
  OpenCallGuard& operator=(OpenCallGuard&&) = delete;
  ~OpenCallGuard() {
    if (counter_) counter_->drop();
  }

 private:
  std::shared_ptr<OpenCallCounter> counter_;
};

// Blocks the calling thread, which must not be a worker of `executor`'s runtime, until the counter
// changes once after this call, or until it can no longer change.
void wait_open_calls_changed(const std::shared_ptr<OpenCallCounter>& counter,
                             const boost::asio::any_io_executor& executor);

inline IdleWait wait_until_idle(WatchReceiver<std::uint64_t> rx) { return IdleWait(std::move(rx), IsIdle{}); }

}  // namespace zu::runtime
