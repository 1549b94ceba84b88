#pragma once
// A counting semaphore whose waiters are asynchronous operations served strictly in arrival order. A
// waiter's completion is posted to its own executor, never run on the releasing thread.
// (A plain mutex and queue for now; the runtime's own async primitives can take its place.)

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace zu::viewer {

class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::size_t permits) : available_(permits) {}
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // Completes with no error once a permit is held, or with operation_aborted after close().
  template <typename Token>
  auto async_acquire(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto complete = [h = std::move(handler)](boost::system::error_code ec) mutable {
            auto executor = boost::asio::get_associated_executor(h);
            boost::asio::post(executor, [h = std::move(h), ec]() mutable { h(ec); });
          };
          enqueue(Waiter(std::move(complete)));
        },
        token);
  }

  bool try_acquire();
  // Hands the permit to the oldest waiter, or back to the pool.
  void release();
  // Fails every waiter and every later acquire; permits held stay held until released.
  void close();
  std::size_t waiting() const;
  std::size_t available() const;

 private:
  using Waiter = std::move_only_function<void(boost::system::error_code)>;
  void enqueue(Waiter waiter);

  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace zu::viewer
