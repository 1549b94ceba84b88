#pragma once
// Asynchronous runtimes: an io_context with worker threads of its own, the lookup of the runtime the
// calling thread works for, and blocking on a wait from a thread outside the runtime.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/util/named_thread.hpp"
#include "runtime/async/waker.hpp"

namespace zu::runtime {

// The executor of the runtime whose worker the calling thread is, if any.
std::optional<boost::asio::any_io_executor> current_runtime();

// Marks the calling thread as a worker of `executor` for the scope's life (for a thread that runs an
// io_context itself, such as a current-thread runtime).
class RuntimeScope {
 public:
  explicit RuntimeScope(boost::asio::any_io_executor executor);
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;
  ~RuntimeScope();

 private:
  std::optional<boost::asio::any_io_executor> outer_;
};

// An io_context run by `threads` named workers until the runtime is shut down. Shutting down stops and
// joins the workers; destroying the runtime then destroys every task and wait still pending (their
// destructors run, nothing completes).
class Runtime {
 public:
  static std::expected<std::unique_ptr<Runtime>, std::error_code> start(std::string name, std::size_t threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  void shutdown();

 private:
  Runtime() : work_(io_.get_executor()) {}

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<core::NamedThread> workers_;
  bool shut_down_ = false;
};

// Runs a wait on `executor` and blocks the calling thread until it completes. Never call it from a
// worker of that executor's runtime: with every worker blocked, the wait could not be polled.
template <Pollable P>
typename P::output_type block_on(const boost::asio::any_io_executor& executor, P wait) {
  return std::move(wait)(boost::asio::bind_executor(executor, boost::asio::use_future)).get();
}

}  // namespace zu::runtime
