#pragma once
// Turns a pollable into an Asio asynchronous operation with the completion signature
// `void(boost::system::error_code, Output)`. `co_await wait` works in any `boost::asio::awaitable`
// coroutine; `std::move(wait)(token)` takes any other completion token.
//
// The operation polls on the calling thread first. A wait found ready there resumes an awaiting
// coroutine at once, up to sixteen in a row on one thread; the next goes through the executor, so the
// task yields once (its share of the runtime is used up) and a loop of ready waits cannot starve other
// tasks. Any other completion handler is posted, never run inside the initiating call. A parked wait
// keeps its executor's context running and is polled again on that executor whenever its waker fires.
//
// Cancelling it through the handler's cancellation slot drops the pollable and completes with
// `operation_aborted`, which unwinds an awaiting coroutine the way dropping a future would. A pollable
// that throws (a branch coroutine that threw) completes it with the thrown `system_error`'s code, or
// `state_not_recoverable` for any other exception. When the context is destroyed while a wait is
// parked, the wait and its handler are destroyed without completing.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/async/waker.hpp"

namespace zu::runtime {
namespace detail {

// A wait parked on an execution context. The context's registry keeps it alive until it completes
// (even one that registered no waker, such as a wait that never ends) and abandons it when the
// context shuts down.
class ParkedWait : public WakeTarget {
 public:
  virtual void abandon() noexcept = 0;

 private:
  friend class WaitRegistry;
  // Guarded by the registry shard's lock.
  ParkedWait* prev_ = nullptr;
  ParkedWait* next_ = nullptr;
  std::shared_ptr<ParkedWait> held_;  // set while entered
};

// The parked waits of one execution context, in shards so that waits parking on many threads at once
// seldom meet on one lock.
class WaitRegistry : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit WaitRegistry(boost::asio::execution_context& context);

  // False once the context is shutting down: the wait must then abandon itself.
  bool enter(std::shared_ptr<ParkedWait> wait);
  // The registry's hold on the wait, for the caller to drop once it no longer touches the wait.
  std::shared_ptr<ParkedWait> leave(ParkedWait& wait) noexcept;

 private:
  struct Shard {
    std::mutex lock;
    ParkedWait* head = nullptr;
    bool shut_down = false;
  };
  static constexpr std::size_t kShards = 16;

  void shutdown() override;
  Shard& shard_of(const ParkedWait& wait) noexcept;

  Shard shards_[kShards];
};

// Handlers that resume a coroutine suspended on the wait itself: safe to run from the initiation.
template <class H>
struct resumes_coroutine : std::false_type {};
template <class Sig, class E>
struct resumes_coroutine<boost::asio::detail::awaitable_async_op_handler<Sig, E>> : std::true_type {};

// How many ready waits may still resume their coroutine at once on this thread before one yields.
class ReadyBudget {
 public:
  static constexpr int kDepth = 16;
  ReadyBudget() : granted_(depth_ < kDepth) {
    if (granted_) ++depth_;
  }
  ~ReadyBudget() {
    if (granted_) --depth_;
  }
  explicit operator bool() const noexcept { return granted_; }

 private:
  static thread_local int depth_;
  bool granted_;
};

// The registry of the executor's context; looked up once per worker thread for the runtime it works
// for.
WaitRegistry& wait_registry_of(const boost::asio::any_io_executor& executor);
void enter_runtime_thread(const boost::asio::any_io_executor& executor);
void leave_runtime_thread();
std::exception_ptr aborted_wait();
boost::system::error_code fault_code(const std::exception_ptr& fault);

template <class P, class Handler>
class WaitOp final : public ParkedWait, public std::enable_shared_from_this<WaitOp<P, Handler>> {
  using Output = typename P::output_type;
  static_assert(std::is_default_constructible_v<Output>,
                "a wait's result must be default-constructible: it fills the aborted completion");

 public:
  WaitOp(P&& pollable, Handler&& handler)
      : pollable_(std::in_place, std::move(pollable)),
        handler_(std::in_place, std::move(handler)),
        executor_(boost::asio::get_associated_executor(*handler_, boost::asio::system_executor())) {}

  void start() { poll_once(true); }

  void wake() noexcept override {
    bool schedule = false;
    {
      std::lock_guard lock(m_);
      if (state_ == State::Parked) {
        state_ = State::Scheduled;
        schedule = true;
      } else if (state_ == State::Polling) {
        notified_ = true;
      }
    }
    if (schedule) reschedule();
  }

  void abandon() noexcept override {
    {
      std::lock_guard lock(m_);
      if (state_ == State::Done) return;
      if (state_ == State::Polling) {  // the poller abandons it when it is through
        abandon_requested_ = true;
        return;
      }
      state_ = State::Done;
    }
    drop_everything();
  }

  void cancel() noexcept {
    {
      std::lock_guard lock(m_);
      cancel_requested_ = true;
    }
    wake();
  }

 private:
  enum class State { Polling, Parked, Scheduled, Done };

  struct CancelHandler {
    std::weak_ptr<WaitOp> op;
    void operator()(boost::asio::cancellation_type_t) const {
      if (auto o = op.lock()) o->cancel();
    }
  };

  // Posted, not deferred: a wake from a handler that then runs long must not sit in that worker's
  // private queue while other workers idle.
  void reschedule() noexcept {
    boost::asio::post(executor_, [self = this->shared_from_this()] { self->poll_once(false); });
  }

  void poll_once(bool initiating) {
    bool cancelling;
    {
      std::lock_guard lock(m_);
      if (state_ == State::Done) return;
      state_ = State::Polling;
      notified_ = false;
      cancelling = cancel_requested_;
    }
    Waker waker(this->shared_from_this());
    PollContext cx{waker, executor_};
    std::optional<Output> out;
    std::exception_ptr fault;
    bool finished = false;
    try {
      if (cancelling) {
        finished = detail::drop_ready(*pollable_, cx);
        if (finished) fault = aborted_wait();
      } else {
        out = pollable_->poll(cx);
        finished = out.has_value();
      }
    } catch (...) {
      fault = std::current_exception();
      finished = true;
    }
    if (finished) return complete(std::move(out), std::move(fault), initiating);
    if (!parked_once_) first_park();
    bool again = false;
    bool abandon_now = false;
    {
      std::lock_guard lock(m_);
      if (abandon_requested_) {
        state_ = State::Done;
        abandon_now = true;
      } else if (notified_ || (cancel_requested_ && !cancelling)) {
        state_ = State::Scheduled;
        again = true;
      } else {
        state_ = State::Parked;
      }
    }
    if (abandon_now) return drop_everything();
    if (again) reschedule();
  }

  // Set up once, before any other thread can poll: work on the context, its registry, and the
  // handler's cancellation slot.
  void first_park() {
    parked_once_ = true;
    work_.emplace(boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.tracked));
    registry_ = &wait_registry_of(executor_);
    if (!registry_->enter(this->shared_from_this())) {
      registry_ = nullptr;
      std::lock_guard lock(m_);
      abandon_requested_ = true;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      slot.template emplace<CancelHandler>(CancelHandler{this->weak_from_this()});
      slot_installed_ = true;
    }
  }

  void complete(std::optional<Output> out, std::exception_ptr fault, bool initiating) {
    {
      std::lock_guard lock(m_);
      state_ = State::Done;
    }
    pollable_.reset();
    if (slot_installed_) boost::asio::get_associated_cancellation_slot(*handler_).clear();
    // The caller holds the wait too, so letting the registry's hold go at the end is safe.
    std::shared_ptr<ParkedWait> registry_hold = registry_ ? registry_->leave(*this) : nullptr;
    Handler handler = std::move(*handler_);
    handler_.reset();
    Output value = out ? std::move(*out) : Output{};
    boost::system::error_code error = fault ? fault_code(fault) : boost::system::error_code();
    if (initiating) {
      auto finish = [h = std::move(handler), error, v = std::move(value)]() mutable {
        std::move(h)(error, std::move(v));
      };
      if constexpr (resumes_coroutine<Handler>::value) {
        if (ReadyBudget budget; budget) {
          boost::asio::dispatch(executor_, std::move(finish));
          return;
        }
      }
      boost::asio::post(executor_, std::move(finish));
      work_.reset();
    } else {
      work_.reset();  // the running poll job keeps the context busy until the handler returns
      std::move(handler)(error, std::move(value));
    }
  }

  // The context is going away: the wait and its handler are destroyed without completing.
  void drop_everything() noexcept {
    std::shared_ptr<ParkedWait> registry_hold = registry_ ? registry_->leave(*this) : nullptr;
    pollable_.reset();
    handler_.reset();
    work_.reset();
  }

  std::mutex m_;
  State state_ = State::Polling;
  bool notified_ = false;
  bool cancel_requested_ = false;
  bool abandon_requested_ = false;
  bool parked_once_ = false;
  bool slot_installed_ = false;
  std::optional<P> pollable_;
  std::optional<Handler> handler_;
  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::any_io_executor> work_;
  WaitRegistry* registry_ = nullptr;
};

template <class P>
struct InitiateWait {
  template <class Handler>
  void operator()(Handler&& handler, P&& pollable) const {
    auto op = std::make_shared<WaitOp<P, std::decay_t<Handler>>>(std::move(pollable), std::forward<Handler>(handler));
    op->start();
  }
};

}  // namespace detail

// Gives a pollable its Asio face: `co_await std::move(wait)` or `std::move(wait)(token)`.
template <class Derived, class Output>
class AsyncWait {
 public:
  using output_type = Output;

  template <boost::asio::completion_token_for<void(boost::system::error_code, Output)> Token>
  auto operator()(Token&& token) && {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Output)>(
        detail::InitiateWait<Derived>{}, token, static_cast<Derived&&>(*this));
  }
};

}  // namespace zu::runtime
