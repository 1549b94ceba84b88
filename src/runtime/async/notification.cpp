/*
 * Detects a notification by comparing a counter with the value saved when the wait was made.
 */
#include "runtime/async/notification.hpp"

namespace zu::runtime {

NotifiedWait::NotifiedWait(std::shared_ptr<detail::NotificationState> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->m);
  generation_ = state_->generation;
}

NotifiedWait::~NotifiedWait() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  if (node_.linked) state_->waiters.remove(node_);
}

std::optional<Notified> NotifiedWait::poll(const PollContext& cx) {
  std::lock_guard lock(state_->m);
  // Checked under the lock that notify_all() counts under, so none can slip in between this check
  // and parking.
  if (state_->generation != generation_) return Notified{};
  if (node_.linked)
    detail::refresh_waker(node_, cx.waker);
  else
    state_->waiters.push_back(node_, cx.waker);
  return std::nullopt;
}

void Notification::notify_all() const {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(state_->m);
    ++state_->generation;
    wakers = state_->waiters.take_all();
  }
  // Woken outside the lock, because a woken wait takes it again in poll().
  detail::wake_all(wakers);
}

}  // namespace zu::runtime
