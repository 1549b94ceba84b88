#pragma once
// A set-once boolean watch value: false until its owner sets it, never false again. Waiters see it set
// or, once the owner is destroyed unset, see the owner gone (`wait_flag_raised` completes with false).

#include "runtime/async/watch.hpp"

namespace zu::runtime {

class WatchFlag {
 public:
  WatchFlag() : sender_(false) {}

  // Sets the flag and returns whether it was set before; setting it again wakes the waiters again.
  bool set() { return sender_.send_replace(true); }
  bool is_set() const { return sender_.borrow(); }
  WatchReceiver<bool> subscribe() const { return sender_.subscribe(); }

 private:
  WatchSender<bool> sender_;
};

}  // namespace zu::runtime
