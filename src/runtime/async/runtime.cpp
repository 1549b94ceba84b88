/*
 * Runs one io_context on several named threads and tracks, per thread, which executor is current.
 * Scopes nest by saving the outer executor and restoring it on exit, so they must end in reverse
 * order.
 */
#include "runtime/async/runtime.hpp"

#include "runtime/async/async_wait.hpp"

namespace zu::runtime {
namespace {

thread_local std::optional<boost::asio::any_io_executor> current;

void enter(const std::optional<boost::asio::any_io_executor>& executor) {
  if (executor)
    detail::enter_runtime_thread(*executor);
  else
    detail::leave_runtime_thread();
}

}  // namespace

std::optional<boost::asio::any_io_executor> current_runtime() { return current; }

RuntimeScope::RuntimeScope(boost::asio::any_io_executor executor) : outer_(std::move(current)) {
  current = std::move(executor);
  enter(current);
}

RuntimeScope::~RuntimeScope() {
  current = std::move(outer_);
  enter(current);
}

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::start(std::string name, std::size_t threads) {
  std::unique_ptr<Runtime> rt(new Runtime());
  for (std::size_t i = 0; i < threads; ++i) {
    auto worker = core::NamedThread::start(name, 0, [io = &rt->io_] {
      RuntimeScope scope(io->get_executor());
      io->run();
    });
    if (!worker) {
      // Workers already started use rt's io_context, so they are joined before rt is destroyed.
      rt->shutdown();
      return std::unexpected(worker.error());
    }
    rt->workers_.push_back(std::move(*worker));
  }
  return rt;
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  // Makes run() return without draining queued handlers, so the joins below can finish.
  io_.stop();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace zu::runtime
