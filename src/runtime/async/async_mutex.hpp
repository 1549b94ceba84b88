#pragma once
// A mutual-exclusion lock for coroutines: held across waits, granted first come, first served. A lock
// wait dropped at the moment the lock was handed to it passes the lock on.

#include <optional>

#include "runtime/async/semaphore.hpp"

namespace zu::runtime {

// Holds the lock until destroyed. A default-made one holds nothing.
class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(Permit p) : permit_(std::move(p)) {}
  bool held() const noexcept { return permit_.held(); }

 private:
  Permit permit_;
};

// Completes with the lock held (the semaphore underneath is never closed).
class LockWait : public AsyncWait<LockWait, AsyncLock> {
 public:
  explicit LockWait(PermitWait w) : wait_(std::move(w)) {}

  std::optional<AsyncLock> poll(const PollContext& cx) {
    auto permit = wait_.poll(cx);
    if (!permit) return std::nullopt;
    return AsyncLock(std::move(**permit));
  }

 private:
  PermitWait wait_;
};

class AsyncMutex {
 public:
  AsyncMutex() : permits_(1) {}

  LockWait lock() const { return LockWait(permits_.acquire()); }
  std::optional<AsyncLock> try_lock() const {
    auto p = permits_.try_acquire();
    if (!p) return std::nullopt;
    return AsyncLock(std::move(*p));
  }

 private:
  Semaphore permits_;
};

}  // namespace zu::runtime
