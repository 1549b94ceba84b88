#pragma once
// An unbounded channel of many senders and one receiver. Sending never waits. The receiver sees the
// items in order and then, once every sender is gone (or the channel was closed from the receiving
// side), nothing. A receive takes its item only in the poll that completes it, so a receive that loses
// a race leaves the item in the channel for the next one. A weak sender does not keep the channel
// open: it delivers only while a strong sender still exists.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/async/async_wait.hpp"
#include "runtime/async/waker.hpp"

namespace zu::runtime {
namespace detail {

template <class T>
struct ChannelState {
  std::mutex m;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  Waker waiter;

  // False when nobody will receive the item (it is dropped).
  bool push(T item, bool weak) {
    Waker w;
    {
      std::lock_guard lock(m);
      if (receiver_gone || (weak && senders == 0)) return false;
      items.push_back(std::move(item));
      w = waiter;
    }
    w.wake();
    return true;
  }
  void drop_sender() {
    Waker w;
    {
      std::lock_guard lock(m);
      if (--senders != 0) return;
      w = std::move(waiter);
    }
    w.wake();
  }
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->m);
    ++state_->senders;
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ChannelSender& operator=(ChannelSender&&) = delete;
  ~ChannelSender() {
    if (state_) state_->drop_sender();
  }

  // False when the receiver is gone; the item is dropped then.
  bool send(T item) const { return state_->push(std::move(item), false); }
  bool is_closed() const {
    std::lock_guard lock(state_->m);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend class WeakChannelSender;
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class WeakChannelSender {
 public:
  WeakChannelSender() = default;
  explicit WeakChannelSender(const ChannelSender<T>& strong) : state_(strong.state_) {}

  // False, the item dropped, when no strong sender is left or the receiver is gone.
  bool send(T item) const { return state_ && state_->push(std::move(item), true); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// One receive: the next item, or nothing once the channel is closed and empty.
template <class T>
class ChannelReceive : public AsyncWait<ChannelReceive<T>, std::optional<T>> {
 public:
  explicit ChannelReceive(detail::ChannelState<T>* s) : state_(s) {}
  ChannelReceive(ChannelReceive&&) noexcept = default;
  ~ChannelReceive() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    state_->waiter = Waker();
  }

  std::optional<std::optional<T>> poll(const PollContext& cx) {
    std::lock_guard lock(state_->m);
    if (!state_->items.empty()) {
      std::optional<T> item(std::move(state_->items.front()));
      state_->items.pop_front();
      return item;
    }
    if (state_->senders == 0 || state_->receiver_gone) return std::optional<T>();
    state_->waiter = cx.waker;
    return std::nullopt;
  }

 private:
  struct Forget {
    void operator()(detail::ChannelState<T>*) const noexcept {}
  };
  std::unique_ptr<detail::ChannelState<T>, Forget> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The receiver must outlive the wait. One receive at a time.
  ChannelReceive<T> receive() { return ChannelReceive<T>(state_.get()); }
  // The next item if one is queued now.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->m);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }
  // Refuses later sends and drops what is queued.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->m);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
    }
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace zu::runtime
