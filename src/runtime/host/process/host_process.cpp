#include "runtime/host/process/host_process.hpp"

#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/util/child_groups.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

CleanupFlag new_cleanup_flag() { return std::make_shared<std::atomic<bool>>(true); }

HostProcess::HostProcess(pid_t pid, bool group_registered, HostConnection connection,
                         std::optional<CleanupFlag> cleanup_flag)
    : child_(pid, group_registered ? &core::child_groups() : nullptr, cleanup_flag ? std::move(*cleanup_flag) : CleanupFlag()),
      connection_(std::move(connection)) {}

HostProcess::HostProcess(HostProcess&&) noexcept = default;
HostProcess& HostProcess::operator=(HostProcess&& other) noexcept {
  if (this != &other) {
    HostProcess gone(std::move(*this));
    child_ = std::move(other.child_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

HostProcess::~HostProcess() { child_ = core::OwnedChild(); }

namespace detail {

// One pending wait on the process descriptor; its handler holds it, so it outlives a dropped wait.
struct ExitWatch {
  explicit ExitWatch(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
  asio::posix::stream_descriptor descriptor;
  std::mutex m;
  Waker waker;
  bool fired = false;
};

}  // namespace detail

HostExitWait::HostExitWait(core::ChildExitView child, bool hold_on_failure)
    : child_(std::move(child)), hold_on_failure_(hold_on_failure) {}
HostExitWait::HostExitWait(HostExitWait&&) noexcept = default;

HostExitWait::~HostExitWait() {
  if (!watch_) return;
  // Cancelled where the descriptor lives; the handler, which holds the watch, then lets it go.
  asio::post(watch_->descriptor.get_executor(), [w = watch_] {
    boost::system::error_code e;
    w->descriptor.cancel(e);
  });
}

std::optional<std::optional<int>> HostExitWait::poll(const PollContext& cx) {
  auto failed = [&]() -> std::optional<std::optional<int>> {
    failed_ = true;
    if (hold_on_failure_) return std::nullopt;
    return std::optional<int>();
  };
  if (!child_) return failed();
  if (failed_) return hold_on_failure_ ? std::nullopt : std::optional<std::optional<int>>(std::optional<int>());
  if (auto status = child_.try_reap()) return status;
  if (!watch_) {
    const int fd = child_.duplicate_pidfd();
    if (fd < 0) return failed();
    watch_ = std::make_shared<detail::ExitWatch>(cx.executor, fd);
    watch_->waker = cx.waker;
    // The descriptor becomes readable once the child has ended.
    watch_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [w = watch_](const boost::system::error_code&) {
      Waker waker;
      {
        std::lock_guard lock(w->m);
        w->fired = true;
        waker = w->waker;
      }
      waker.wake();
    });
    return std::nullopt;
  }
  std::lock_guard lock(watch_->m);
  if (!watch_->fired) {
    watch_->waker = cx.waker;
    return std::nullopt;
  }
  // Woken and still not reaped: the wait (or the descriptor) failed.
  if (auto status = child_.try_reap()) return status;
  return failed();
}

}  // namespace zu::runtime
