#pragma once
// The viewer's pool for blocking work (file reads, hashing, serialising): a few named threads fed from
// one queue under a mutex and condition variable, and an admission semaphore that lets at most a fixed
// number of tasks be queued or running while later ones wait their turn in arrival order. A coroutine
// awaits its task without holding a thread; a task that throws comes back as a failure value.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error/error_record.hpp"
#include "core/util/named_thread.hpp"
#include "viewer/http/fifo_semaphore.hpp"

namespace zu::viewer {

class BlockingPool {
 public:
  struct Options {
    std::size_t threads = 4;
    std::size_t admitted = 64;
    std::string thread_name = "zu-view-blk";
  };

  // Fails when a thread cannot be started (those already started are stopped again).
  static core::Result<std::unique_ptr<BlockingPool>> start(Options options);
  static core::Result<std::unique_ptr<BlockingPool>> start() { return start(Options{}); }
  // Stops; see stop().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Refuses later tasks and fails those still waiting for admission, lets every admitted task run to its
  // end, and joins the threads. The executors that awaiting coroutines run on must outlive this call.
  void stop();
  // Asks every task running or still to run to give up early; each sees it through
  // core::stop_requested() and may end with any answer, since nobody will read it.
  void abandon_work() { abandoned_.store(true); }

  // Runs the task on a pool thread once admitted; the result, or a failure when the task threw or the
  // pool stopped before running it.
  template <typename F>
  boost::asio::awaitable<core::Result<std::invoke_result_t<F&>>> run(F task);

  std::size_t waiting_for_admission() const { return admission_.waiting(); }

 private:
  explicit BlockingPool(std::size_t admitted) : admission_(admitted) {}
  // A job runs with true on a pool thread, or with false when the pool refused it.
  using Job = std::move_only_function<void(bool run)>;
  void submit(Job job);
  void work();
  static core::ErrorRecord failure(std::string what);

  FifoSemaphore admission_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::atomic<bool> abandoned_{false};
  std::vector<core::NamedThread> threads_;
};

// What a task and its awaiting coroutine share (declared out here: g++ 12 mishandles local classes in
// coroutines).
template <typename F, typename Outcome>
struct TaskState {
  explicit TaskState(F t) : task(std::move(t)) {}
  F task;
  std::optional<Outcome> outcome;
};

template <typename F>
boost::asio::awaitable<core::Result<std::invoke_result_t<F&>>> BlockingPool::run(F task) {
  using R = std::invoke_result_t<F&>;
  using Outcome = core::Result<R>;
  auto admitted = co_await admission_.async_acquire(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (std::get<0>(admitted)) co_return std::unexpected(failure("the blocking pool has stopped"));

  // Shared with the job, so a coroutine frame that goes away early leaves nothing dangling.
  auto state = std::make_shared<TaskState<F, Outcome>>(std::move(task));
  // Named, never a temporary in the co_await: g++ 12 destroys lambda and aggregate temporaries of a
  // co_await expression twice.
  auto initiation = [this, state](auto handler) {
        submit([this, state, h = std::move(handler)](bool run) mutable {
          if (!run) {
            state->outcome.emplace(std::unexpected(failure("the blocking pool has stopped")));
          } else {
            try {
              if constexpr (std::is_void_v<R>) {
                state->task();
                state->outcome.emplace();
              } else {
                state->outcome.emplace(state->task());
              }
            } catch (const std::exception& e) {
              state->outcome.emplace(std::unexpected(failure(e.what())));
            } catch (...) {
              state->outcome.emplace(std::unexpected(failure("an unknown exception")));
            }
          }
          admission_.release();
          auto executor = boost::asio::get_associated_executor(h);
          boost::asio::post(executor, std::move(h));
        });
      };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiation,
                                                                                       boost::asio::use_awaitable);
  // Taken out first: the returned value must not refer into state while the frame's locals go.
  Outcome result = std::move(*state->outcome);
  co_return result;
}

}  // namespace zu::viewer
