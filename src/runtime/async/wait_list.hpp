#pragma once
// The parked waiters of one primitive, first come first served, linked through nodes that the waits
// themselves own; guarded by the primitive's own mutex. A node may only move while it is unlinked.

#include <cassert>
#include <utility>
#include <vector>

#include "runtime/async/waker.hpp"

namespace zu::runtime::detail {

struct WaitNode {
  WaitNode() = default;
  WaitNode([[maybe_unused]] WaitNode&& other) noexcept { assert(!other.linked); }
  WaitNode& operator=(WaitNode&&) = delete;
  ~WaitNode() { assert(!linked); }

  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  bool granted = false;  // a semaphore's permit handed to this waiter and not yet taken
  Waker waker;
};

class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }

  void push_back(WaitNode& n, const Waker& waker) {
    assert(!n.linked);
    n.waker = waker;
    n.prev = tail_;
    n.next = nullptr;
    (tail_ ? tail_->next : head_) = &n;
    tail_ = &n;
    n.linked = true;
  }

  void remove(WaitNode& n) noexcept {
    assert(n.linked);
    (n.prev ? n.prev->next : head_) = n.next;
    (n.next ? n.next->prev : tail_) = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
  }

  // Unlinks the first waiter and returns it (the list must not be empty).
  WaitNode& pop_front() noexcept {
    WaitNode& n = *head_;
    remove(n);
    return n;
  }

  // Unlinks every waiter and returns their wakers, to be woken once the owner's lock is released.
  std::vector<Waker> take_all() {
    std::vector<Waker> wakers;
    while (head_) wakers.push_back(std::move(pop_front().waker));
    return wakers;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Keeps a linked waiter's waker current: a wait polled again by a different task re-registers.
inline void refresh_waker(WaitNode& n, const Waker& waker) {
  if (!n.waker.wakes_same_as(waker)) n.waker = waker;
}

inline void wake_all(const std::vector<Waker>& wakers) noexcept {
  for (const Waker& w : wakers) w.wake();
}

}  // namespace zu::runtime::detail
