#pragma once
// The engine's stop signal: a shared boolean, raised once and never lowered. Copies are holders of one
// signal; when the last holder lets go without raising it, every wait on it ends as if it had been
// raised. A child signal follows its parent: raising the parent raises every child still held
// (through weak links, so no task forwards it and a child made on any thread follows). Raising a
// child leaves its parent and siblings alone.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/async/async_wait.hpp"
#include "runtime/async/watch_flag.hpp"

namespace zu::runtime {

class StopSignal {
 public:
  StopSignal();

  // Raises the signal and every live child, and returns whether it was raised before. Waiters are
  // woken on their own executors, never inline, so this may be called under a lock.
  bool raise() const;
  bool raised() const;

  // A new signal that is raised whenever this one is; raised at once when this one already is.
  StopSignal child() const;

  WatchReceiver<bool> subscribe() const;

 private:
  struct Holder {
    WatchFlag flag;
    std::mutex links;  // guards `children`, and orders each new child against the raise
    std::vector<std::weak_ptr<Holder>> children;
    std::size_t prune_at = 8;
  };

  explicit StopSignal(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}
  static bool raise_holder(Holder& h);

  std::shared_ptr<Holder> holder_;
};

// Completes once the signal is raised or its last holder let go of it. Begun after the raise, it is
// ready on its first poll.
class StopWait : public AsyncWait<StopWait, Stopped> {
 public:
  explicit StopWait(WatchReceiver<bool> rx) : wait_(wait_flag_raised(std::move(rx))) {}

  std::optional<Stopped> poll(const PollContext& cx) {
    if (wait_.poll(cx)) return Stopped{};
    return std::nullopt;
  }

 private:
  FlagWait wait_;
};

inline StopWait wait_stopped(const StopSignal& signal) { return StopWait(signal.subscribe()); }

}  // namespace zu::runtime
