#include "runtime/host/process/host_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/util/background_reaper.hpp"
#include "core/util/child_groups.hpp"
#include "core/util/pidfd.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

CleanupFlag new_cleanup_flag() { return std::make_shared<std::atomic<bool>>(true); }

namespace detail {

struct ChildRecord {
  ChildRecord(pid_t p, bool registered, std::optional<CleanupFlag> flag)
      : pid(p), group_registered(registered), cleanup_flag(std::move(flag)) {
    if (auto fd = core::open_pidfd(pid)) pidfd = std::move(*fd);
  }

  const pid_t pid;
  core::UniqueFd pidfd;  // empty when it could not be opened: waits then fail
  std::mutex m;          // around reaping, the group's release and the drop
  bool group_registered;
  bool exited = false;
  int exit_status = 0;
  bool abandoned = false;  // dropped: the background reaper owns the child
  std::optional<CleanupFlag> cleanup_flag;
  std::atomic<bool> cleanup_verified{true};

  void unverified() {
    cleanup_verified.store(false);
    if (cleanup_flag && *cleanup_flag) (*cleanup_flag)->store(false);
  }

  void release_group_locked() {
    if (!group_registered) return;
    group_registered = false;
    core::child_groups().remove(pid);
    // Killed even after a normal exit: whatever the host left in its group dies with it.
    if (pid >= 2 && (::kill(-pid, SIGKILL) == 0 || errno == ESRCH)) return;
    unverified();
  }

  std::optional<int> try_reap() {
    std::lock_guard lock(m);
    return try_reap_locked();
  }

  std::optional<int> try_reap_locked() {
    if (exited) return exit_status;
    if (abandoned) return std::nullopt;
    siginfo_t info{};
    int peeked = pidfd ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT)
                       : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (peeked != 0 || info.si_pid == 0) return std::nullopt;
    // The leader has ended but is not reaped: its pid, and so its group's id, cannot be reused yet.
    release_group_locked();
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got != pid) return std::nullopt;
    exited = true;
    exit_status = status;
    return status;
  }
};

}  // namespace detail

HostProcess::HostProcess(pid_t pid, bool group_registered, HostConnection connection,
                         std::optional<CleanupFlag> cleanup_flag)
    : child_(std::make_shared<detail::ChildRecord>(pid, group_registered, std::move(cleanup_flag))),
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

HostProcess::~HostProcess() {
  if (!child_) return;
  auto& c = *child_;
  std::lock_guard lock(c.m);
  (void)c.try_reap_locked();
  c.release_group_locked();
  if (c.exited) return;
  if (c.cleanup_flag && *c.cleanup_flag) (*c.cleanup_flag)->store(false);
  c.abandoned = true;
  ::kill(c.pid, SIGKILL);
  core::reap_in_background(c.pid, std::move(c.pidfd));
}

pid_t HostProcess::pid() const { return child_ ? child_->pid : -1; }

bool HostProcess::group_registered() const {
  if (!child_) return false;
  std::lock_guard lock(child_->m);
  return child_->group_registered;
}

bool HostProcess::exited() const {
  if (!child_) return false;
  std::lock_guard lock(child_->m);
  return child_->exited;
}

std::optional<int> HostProcess::exit_status() const {
  if (!child_) return std::nullopt;
  std::lock_guard lock(child_->m);
  if (!child_->exited) return std::nullopt;
  return child_->exit_status;
}

bool HostProcess::cleanup_verified() const { return !child_ || child_->cleanup_verified.load(); }

std::optional<int> HostProcess::try_wait_child() { return child_ ? child_->try_reap() : std::nullopt; }

void HostProcess::kill_child_group_on_drop() {
  if (!child_) return;
  std::lock_guard lock(child_->m);
  child_->release_group_locked();
}

void HostProcess::kill_child() {
  if (!child_) return;
  std::lock_guard lock(child_->m);
  if (!child_->exited) ::kill(child_->pid, SIGKILL);
}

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

HostExitWait::HostExitWait(std::shared_ptr<detail::ChildRecord> child, bool hold_on_failure)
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
  if (auto status = child_->try_reap()) return status;
  if (!watch_) {
    int fd = -1;
    {
      std::lock_guard lock(child_->m);
      if (child_->pidfd) fd = ::fcntl(child_->pidfd.get(), F_DUPFD_CLOEXEC, 3);
    }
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
  if (auto status = child_->try_reap()) return status;
  return failed();
}

}  // namespace zu::runtime
