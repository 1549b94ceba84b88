#pragma once
// The one race of the run side: waits for the first of several branches and yields its result tagged
// with its place (`std::variant` index = branch position). Each time the race is polled it polls the
// branches still pending one after another, either in the order given (`RaceOrder::Fixed`: the earlier
// branch wins whenever two are ready at once) or from a branch picked at random on this thread and on
// in order, wrapping around (`RaceOrder::Random`: none is preferred).
//
// The first branch found ready wins and every other branch is dropped before the race completes: a
// permit wait, a timer, a reply slot or a nested race is cancelled (a permit granted to it at that
// moment goes to the next waiter), and a branch coroutine (`boost::asio::awaitable`) is cancelled and
// the race waits until it has unwound. A spawned task raced through its `TaskHandle` keeps running.
//
//   auto won = co_await race(RaceOrder::Fixed, wait_stopped(stop), pool.acquire());
//   if (won.index() == 0) return stopped();
//   Permit permit = *std::get<1>(std::move(won));

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/async/async_wait.hpp"

namespace zu::runtime {

enum class RaceOrder : std::uint8_t { Fixed, Random };

namespace detail {

// A uniform pick in [0, n) from this thread's own random source.
std::size_t random_below(std::size_t n);

// Starts a branch's coroutine on its strand, cancelled through `slot`; `keep` lives until Asio lets the
// coroutine go. Out of line, so Asio's spawning machinery for it is compiled once rather than in every
// source that races a coroutine.
void spawn_branch(const boost::asio::strand<boost::asio::any_io_executor>& strand, boost::asio::awaitable<void> body,
                  boost::asio::cancellation_slot slot, std::shared_ptr<void> keep);

template <class T>
using BranchOutput = std::conditional_t<std::is_void_v<T>, Done, T>;

template <class T>
struct BranchSlot {
  std::mutex m;
  std::optional<BranchOutput<T>> value;
  std::exception_ptr fault;
  bool returned = false;  // the body gave its result (or threw)
  bool finished = false;  // the body's frame is gone
  Waker waiter;
  boost::asio::cancellation_signal cancel;  // used only on `strand`
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;

  void settle(std::optional<BranchOutput<T>> v, std::exception_ptr e, bool frame_gone) {
    Waker w;
    {
      std::lock_guard lock(m);
      if (!returned) {
        returned = true;
        value = std::move(v);
        fault = std::move(e);
      }
      if (frame_gone) finished = true;
      w = waiter;
    }
    w.wake();
  }
};

// Marks the branch's frame gone when it is destroyed, even if it never ran.
template <class T>
struct BranchGuard {
  std::shared_ptr<BranchSlot<T>> slot;
  BranchGuard(std::shared_ptr<BranchSlot<T>> s) : slot(std::move(s)) {}
  BranchGuard(BranchGuard&&) noexcept = default;
  ~BranchGuard() {
    if (slot) slot->settle(std::nullopt, nullptr, true);
  }
};

template <class T>
boost::asio::awaitable<void> run_branch(boost::asio::awaitable<T> body, BranchGuard<T> guard) {
  auto& slot = *guard.slot;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      slot.settle(Done{}, nullptr, false);
    } else {
      slot.settle(co_await std::move(body), nullptr, false);
    }
  } catch (...) {
    slot.settle(std::nullopt, std::current_exception(), false);
  }
}

// A coroutine raced as a branch: started on its own strand at its first poll, cancelled when dropped.
template <class T>
class AwaitableBranch {
 public:
  using output_type = BranchOutput<T>;

  explicit AwaitableBranch(boost::asio::awaitable<T> body) : body_(std::move(body)) {}
  AwaitableBranch(AwaitableBranch&&) noexcept = default;
  ~AwaitableBranch() {
    if (slot_ && !poll_dropped_ && !taken_) send_cancel();
  }

  std::optional<output_type> poll(const PollContext& cx) {
    if (body_) start(cx);
    std::lock_guard lock(slot_->m);
    if (slot_->returned) {
      taken_ = true;
      if (slot_->fault) std::rethrow_exception(slot_->fault);
      if (!slot_->value) std::rethrow_exception(aborted_wait());
      return std::move(slot_->value);
    }
    if (slot_->finished) std::rethrow_exception(aborted_wait());
    slot_->waiter = cx.waker;
    return std::nullopt;
  }

  // Cancels the body and reports whether it has unwound.
  bool poll_drop(const PollContext& cx) {
    if (!slot_ || taken_) return true;
    if (!poll_dropped_) {
      poll_dropped_ = true;
      send_cancel();
    }
    std::lock_guard lock(slot_->m);
    if (slot_->finished) return true;
    slot_->waiter = cx.waker;
    return false;
  }

 private:
  void start(const PollContext& cx) {
    slot_ = std::make_shared<BranchSlot<T>>();
    slot_->strand.emplace(boost::asio::make_strand(cx.executor));
    // The coroutine's cancellation state lives in the signal's memory, and Asio still touches it after
    // the body's frame is gone: the completion handler keeps the signal alive until Asio lets go.
    spawn_branch(*slot_->strand, run_branch<T>(std::move(*body_), BranchGuard<T>(slot_)), slot_->cancel.slot(), slot_);
    body_.reset();
  }

  void send_cancel() {
    boost::asio::post(*slot_->strand, [s = slot_] { s->cancel.emit(boost::asio::cancellation_type::terminal); });
  }

  std::optional<boost::asio::awaitable<T>> body_;
  std::shared_ptr<BranchSlot<T>> slot_;
  bool taken_ = false;
  bool poll_dropped_ = false;
};

template <class B>
struct BranchOf {
  using type = std::decay_t<B>;
};
template <class T, class E>
struct BranchOf<boost::asio::awaitable<T, E>> {
  using type = AwaitableBranch<T>;
};

template <class B>
using branch_t = typename BranchOf<std::decay_t<B>>::type;

}  // namespace detail

template <Pollable... B>
class Race : public AsyncWait<Race<B...>, std::variant<typename B::output_type...>> {
  static constexpr std::size_t N = sizeof...(B);
  static_assert(N >= 2, "a race needs two branches or more");

 public:
  using output_type = std::variant<typename B::output_type...>;

  explicit Race(RaceOrder order, B... branches) : order_(order), branches_(std::move(branches)...) {}
  Race(Race&&) noexcept = default;

  std::optional<output_type> poll(const PollContext& cx) {
    if (!won_) {
      std::size_t start = order_ == RaceOrder::Random ? detail::random_below(N) : 0;
      for (std::size_t k = 0; k < N && !won_; ++k) poll_at((start + k) % N, cx, std::index_sequence_for<B...>{});
      if (!won_) return std::nullopt;
    }
    if (!drop_all(cx, std::index_sequence_for<B...>{})) return std::nullopt;
    return std::move(won_);
  }

  bool poll_drop(const PollContext& cx) { return drop_all(cx, std::index_sequence_for<B...>{}); }

 private:
  template <std::size_t I>
  void poll_one(const PollContext& cx) {
    auto& branch = std::get<I>(branches_);
    if (!branch) return;
    auto out = branch->poll(cx);
    if (out) won_.emplace(std::in_place_index<I>, std::move(*out));
  }

  template <std::size_t... I>
  void poll_at(std::size_t i, const PollContext& cx, std::index_sequence<I...>) {
    ((i == I ? (poll_one<I>(cx), true) : false) || ...);
  }

  template <std::size_t I>
  bool drop_one(const PollContext& cx) {
    auto& branch = std::get<I>(branches_);
    if (!branch) return true;
    if (!detail::drop_ready(*branch, cx)) return false;
    branch.reset();
    return true;
  }

  template <std::size_t... I>
  bool drop_all(const PollContext& cx, std::index_sequence<I...>) {
    return (drop_one<I>(cx) & ...);
  }

  RaceOrder order_;
  std::tuple<std::optional<B>...> branches_;
  std::optional<output_type> won_;
};

// A race over pollables and coroutines (`boost::asio::awaitable<T>`, raced as a cancellable branch).
template <class... B>
Race<detail::branch_t<B>...> race(RaceOrder order, B&&... branches) {
  return Race<detail::branch_t<B>...>(order, detail::branch_t<B>(std::forward<B>(branches))...);
}

}  // namespace zu::runtime
