#pragma once
// A spawned task and its completion handle. The task runs on its own to its end whatever becomes of
// the handle: dropping the handle, or losing a race on it, leaves the task running. The handle
// completes with the task's result, or with why it has none (it threw, or it was destroyed unfinished
// with its runtime).

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/async/async_wait.hpp"

namespace zu::runtime {

// Why a task has no result: "task failed: <reason>" or "task was cancelled".
struct TaskFailure {
  std::string message;
  friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

template <class T>
using TaskResult = std::expected<T, TaskFailure>;

namespace detail {

template <class T>
struct TaskState {
  std::mutex m;
  std::optional<TaskResult<T>> result;
  bool finished = false;
  bool taken = false;
  Waker waiter;

  void finish(TaskResult<T> r) {
    Waker w;
    {
      std::lock_guard lock(m);
      if (finished) return;
      finished = true;
      result = std::move(r);
      w = std::move(waiter);
    }
    w.wake();
  }
};

std::string task_failure_text(const std::exception_ptr& e);

// Starts a task's coroutine, detached. Out of line, so Asio's spawning machinery for it is compiled
// once rather than in every source that spawns a task.
void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);

// Owns the task's state inside the coroutine frame: if the frame is destroyed before the task
// finished (even before it started), the task counts as cancelled.
template <class T>
struct TaskGuard {
  std::shared_ptr<TaskState<T>> state;
  TaskGuard(std::shared_ptr<TaskState<T>> s) : state(std::move(s)) {}
  TaskGuard(TaskGuard&&) noexcept = default;
  ~TaskGuard() {
    if (state) state->finish(std::unexpected(TaskFailure{"task was cancelled"}));
  }
};

template <class T, class F>
boost::asio::awaitable<void> run_task(F make_body, TaskGuard<T> guard) {
  auto& state = *guard.state;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await make_body();
      state.finish(TaskResult<T>());
    } else {
      state.finish(TaskResult<T>(co_await make_body()));
    }
  } catch (...) {
    state.finish(std::unexpected(TaskFailure{task_failure_text(std::current_exception())}));
  }
}

}  // namespace detail

template <class T>
class TaskHandle : public AsyncWait<TaskHandle<T>, TaskResult<T>> {
 public:
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  ~TaskHandle() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    state_->waiter = Waker();
  }

  bool is_finished() const {
    std::lock_guard lock(state_->m);
    return state_->finished;
  }

  std::optional<TaskResult<T>> poll(const PollContext& cx) {
    std::lock_guard lock(state_->m);
    if (state_->finished && !state_->taken) {
      state_->taken = true;
      return std::move(state_->result);
    }
    state_->waiter = cx.waker;
    return std::nullopt;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts the coroutine that `make_body` returns on `executor` and returns its handle at once. The
// function object lives as long as the task, so a lambda coroutine may keep its captures in it.
template <class F, class T = typename std::invoke_result_t<F&>::value_type>
TaskHandle<T> spawn_task(const boost::asio::any_io_executor& executor, F make_body) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::spawn_detached(executor, detail::run_task<T>(std::move(make_body), detail::TaskGuard<T>(state)));
  return TaskHandle<T>(std::move(state));
}

template <class T>
TaskHandle<T> spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  return spawn_task(executor, [b = std::make_shared<boost::asio::awaitable<T>>(std::move(body))] { return std::move(*b); });
}

}  // namespace zu::runtime
