#pragma once
// A one-shot slot for one reply: the sender fills it once, the receiver waits for it. The receiver sees
// nothing when the sender is destroyed unfilled; the sender sees when the receiver has gone.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/async/async_wait.hpp"
#include "runtime/async/wait_list.hpp"

namespace zu::runtime {
namespace detail {

template <class T>
struct ReplyState {
  std::mutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Waker waiter;
};

}  // namespace detail

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> s) : state_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() { finish(std::nullopt); }

  // Fills the slot; false when the receiver is gone (the value is dropped) or it was filled before.
  bool send(T value) { return finish(std::move(value)); }
  bool receiver_gone() const {
    std::lock_guard lock(state_->m);
    return state_->receiver_gone;
  }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    Waker w;
    bool taken = false;
    {
      std::lock_guard lock(state_->m);
      if (state_->sender_gone) return false;
      state_->sender_gone = true;
      if (value && !state_->receiver_gone) {
        state_->value = std::move(value);
        taken = true;
      }
      w = std::move(state_->waiter);
    }
    w.wake();
    return taken;
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

// Completes with the reply, or with nothing once the sender is gone without one. Dropping it tells
// the sender that nobody waits any more.
template <class T>
class ReplyReceiver : public AsyncWait<ReplyReceiver<T>, std::optional<T>> {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> s) : state_(std::move(s)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    state_->receiver_gone = true;
    state_->waiter = Waker();
  }

  std::optional<std::optional<T>> poll(const PollContext& cx) {
    std::lock_guard lock(state_->m);
    if (state_->value) {
      std::optional<T> v = std::move(state_->value);
      state_->value.reset();
      return v;
    }
    if (state_->sender_gone) return std::optional<T>();
    state_->waiter = cx.waker;
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_slot() {
  auto s = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

}  // namespace zu::runtime
