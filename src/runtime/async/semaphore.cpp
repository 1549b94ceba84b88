/*
 * Moves permits between a free count and the queued waits, all under one mutex. A release either
 * raises the count or marks the front wait's node as granted, and the woken wait collects that
 * grant on its next poll without touching the count. Wakers are called only after the mutex is
 * released.
 */
#include "runtime/async/semaphore.hpp"

namespace zu::runtime {
namespace detail {

void SemaphoreState::release_one() {
  Waker next;
  {
    std::lock_guard lock(m);
    if (queue.empty()) {
      ++permits;
      return;
    }
    WaitNode& n = queue.pop_front();
    n.granted = true;
    next = n.waker;
  }
  next.wake();
}

}  // namespace detail

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The old permit goes back first, since overwriting the pointer would lose it.
    if (state_) state_->release_one();
    state_ = std::move(other.state_);
  }
  return *this;
}

Permit::~Permit() {
  if (state_) state_->release_one();
}

PermitWait::~PermitWait() {
  if (!state_) return;
  bool hand_back = false;
  {
    std::lock_guard lock(state_->m);
    if (node_.linked) state_->queue.remove(node_);
    hand_back = node_.granted;
    node_.granted = false;
  }
  // release_one locks the same non-recursive mutex, so the block above must end first.
  if (hand_back) state_->release_one();
}

std::optional<std::optional<Permit>> PermitWait::poll(const PollContext& cx) {
  std::lock_guard lock(state_->m);
  if (node_.granted) {
    node_.granted = false;
    return std::optional<Permit>(Permit(state_));
  }
  if (node_.linked) {
    detail::refresh_waker(node_, cx.waker);
    return std::nullopt;
  }
  // close() unlinked the node, so the woken wait's next poll gets here. A grant made before the
  // close was already returned above and stays valid.
  if (state_->closed) return std::optional<Permit>();
  if (state_->queue.empty() && state_->permits > 0) {
    --state_->permits;
    return std::optional<Permit>(Permit(state_));
  }
  state_->queue.push_back(node_, cx.waker);
  return std::nullopt;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}

std::optional<Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->m);
  if (state_->closed || !state_->queue.empty() || state_->permits == 0) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

void Semaphore::close() const {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(state_->m);
    state_->closed = true;
    wakers = state_->queue.take_all();
  }
  detail::wake_all(wakers);
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->m);
  return state_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->m);
  return state_->permits;
}

}  // namespace zu::runtime
