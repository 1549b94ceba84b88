#include "runtime/host/process/host_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/background_reaper.hpp"
#include "core/util/child_groups.hpp"
#include "core/util/pidfd.hpp"
#include "runtime/async/deadline.hpp"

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

namespace {

// Free coroutines holding the record itself, so a wait survives the move of its HostProcess.
asio::awaitable<std::optional<int>> wait_for_child(std::shared_ptr<detail::ChildRecord> c) {
  if (!c) co_return std::nullopt;
  if (auto status = c->try_reap()) co_return status;
  int watch_fd = -1;
  {
    std::lock_guard lock(c->m);
    if (c->pidfd) watch_fd = ::fcntl(c->pidfd.get(), F_DUPFD_CLOEXEC, 3);
  }
  if (watch_fd < 0) co_return std::nullopt;
  // The descriptor becomes readable once the child has ended.
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, watch_fd);
  boost::system::error_code e;
  co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, e));
  if (e == asio::error::operation_aborted) throw boost::system::system_error(e);  // the waiter left
  co_return c->try_reap();
}

asio::awaitable<int> wait_for_child_or_never(std::shared_ptr<detail::ChildRecord> c) {
  std::optional<int> status = co_await wait_for_child(std::move(c));
  if (status) co_return *status;
  co_await wait_time_limit(std::nullopt);  // never: the wait failed, a racing branch decides
  co_return 0;
}

}  // namespace

asio::awaitable<std::optional<int>> HostProcess::wait_for_exit() const { return wait_for_child(child_); }

asio::awaitable<int> HostProcess::wait_for_host_exit() const { return wait_for_child_or_never(child_); }

}  // namespace zu::runtime
