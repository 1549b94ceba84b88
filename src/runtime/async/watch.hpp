#pragma once
// A watch value: one owner that sets it, any number of subscriptions that read it and wait for it to
// change, and "owner gone" seen by every waiter once the owner is destroyed. Readers hold the value's
// read lock only while they read; a change wakes every parked waiter after the value's lock is
// released, each on its own executor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "runtime/async/async_wait.hpp"
#include "runtime/async/wait_list.hpp"

namespace zu::runtime {
namespace detail {

template <class T>
struct WatchCell {
  explicit WatchCell(T v) : value(std::move(v)) {}

  mutable std::shared_mutex value_lock;
  T value;
  std::atomic<std::uint64_t> version{0};  // advanced by every set
  std::atomic<bool> owner_gone{false};
  std::mutex wait_lock;
  WaitList waiters;

  void wake_waiters() {
    std::vector<Waker> wakers;
    {
      std::lock_guard lock(wait_lock);
      wakers = waiters.take_all();
    }
    wake_all(wakers);
  }
};

}  // namespace detail

template <class T>
class WatchReceiver;

// The owning side of a watch value. Destroying it tells every subscription that the owner is gone.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial = T{}) : cell_(std::make_shared<detail::WatchCell<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      cell_ = std::move(other.cell_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores a new value and returns the old one; every waiter wakes, even when the value is equal.
  T send_replace(T value) {
    {
      std::unique_lock lock(cell_->value_lock);
      std::swap(cell_->value, value);
      cell_->version.fetch_add(1);
    }
    cell_->wake_waiters();
    return value;
  }
  void send(T value) { (void)send_replace(std::move(value)); }

  T borrow() const {
    std::shared_lock lock(cell_->value_lock);
    return cell_->value;
  }

  // A new subscription that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(cell_); }

 private:
  void close() {
    if (!cell_) return;
    cell_->owner_gone.store(true);
    cell_->wake_waiters();
    cell_.reset();
  }

  std::shared_ptr<detail::WatchCell<T>> cell_;
};

template <class T>
class WatchChanged;
template <class T, class Pred>
class WatchUntil;

// A reading side of a watch value. Copies are subscriptions of their own that start from what this
// one has seen.
template <class T>
class WatchReceiver {
 public:
  T borrow() const {
    std::shared_lock lock(cell_->value_lock);
    return cell_->value;
  }
  // Reads the value under the read lock with `f`, without copying it.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(cell_->value_lock);
    return std::forward<F>(f)(std::as_const(cell_->value));
  }

  bool has_changed() const { return cell_->version.load() != seen_; }
  bool owner_gone() const { return cell_->owner_gone.load(); }

  // Completes with true once the value was set after what this subscription has seen (and marks it
  // seen), or with false once the owner is gone with nothing new to see.
  WatchChanged<T> changed() &;

 private:
  friend class WatchSender<T>;
  friend class WatchChanged<T>;
  template <class, class>
  friend class WatchUntil;

  explicit WatchReceiver(std::shared_ptr<detail::WatchCell<T>> cell)
      : cell_(std::move(cell)), seen_(cell_->version.load()) {}

  std::shared_ptr<detail::WatchCell<T>> cell_;
  std::uint64_t seen_;
};

template <class T>
class WatchChanged : public AsyncWait<WatchChanged<T>, bool> {
 public:
  explicit WatchChanged(WatchReceiver<T>& rx) : rx_(&rx) {}
  WatchChanged(WatchChanged&&) noexcept = default;
  ~WatchChanged() { unlink(); }

  std::optional<bool> poll(const PollContext& cx) {
    auto& cell = *rx_->cell_;
    std::lock_guard lock(cell.wait_lock);
    if (node_.linked) {
      detail::refresh_waker(node_, cx.waker);
      return std::nullopt;
    }
    std::uint64_t now = cell.version.load();
    if (now != rx_->seen_) {
      rx_->seen_ = now;
      return true;
    }
    if (cell.owner_gone.load()) return false;
    cell.waiters.push_back(node_, cx.waker);
    return std::nullopt;
  }

 private:
  void unlink() {
    if (!rx_) return;
    auto& cell = *rx_->cell_;
    std::lock_guard lock(cell.wait_lock);
    if (node_.linked) cell.waiters.remove(node_);
  }

  WatchReceiver<T>* rx_;
  detail::WaitNode node_;
};

template <class T>
WatchChanged<T> WatchReceiver<T>::changed() & {
  return WatchChanged<T>(*this);
}

// Completes with true once `pred` holds for the value (checked at once, then after every change), or
// with false once the owner is gone while it does not hold. Owns its subscription.
template <class T, class Pred>
class WatchUntil : public AsyncWait<WatchUntil<T, Pred>, bool> {
 public:
  WatchUntil(WatchReceiver<T> rx, Pred pred) : rx_(std::move(rx)), pred_(std::move(pred)) {}
  WatchUntil(WatchUntil&&) noexcept = default;
  ~WatchUntil() {
    if (!rx_.cell_) return;
    std::lock_guard lock(rx_.cell_->wait_lock);
    if (node_.linked) rx_.cell_->waiters.remove(node_);
  }

  std::optional<bool> poll(const PollContext& cx) {
    auto& cell = *rx_.cell_;
    std::lock_guard lock(cell.wait_lock);
    if (node_.linked) {  // nothing was set since this wait parked
      detail::refresh_waker(node_, cx.waker);
      return std::nullopt;
    }
    rx_.seen_ = cell.version.load();
    if (rx_.read(pred_)) return true;
    if (cell.owner_gone.load()) return false;
    cell.waiters.push_back(node_, cx.waker);
    return std::nullopt;
  }

 private:
  WatchReceiver<T> rx_;
  Pred pred_;
  detail::WaitNode node_;
};

template <class T, class Pred>
WatchUntil<T, Pred> watch_until(WatchReceiver<T> rx, Pred pred) {
  return WatchUntil<T, Pred>(std::move(rx), std::move(pred));
}

struct FlagIsRaised {
  bool operator()(bool v) const { return v; }
};
using FlagWait = WatchUntil<bool, FlagIsRaised>;

// Completes with whether the flag was seen raised: true once it is, false once its owner is gone
// without raising it.
inline FlagWait wait_flag_raised(WatchReceiver<bool> rx) { return FlagWait(std::move(rx), FlagIsRaised{}); }

}  // namespace zu::runtime
