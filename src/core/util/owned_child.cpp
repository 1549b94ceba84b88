#include "core/util/owned_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include "core/util/background_reaper.hpp"
#include "core/util/pidfd.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::core {

namespace detail {

struct OwnedChildState {
  OwnedChildState(pid_t p, ChildGroupRegistry* r, ChildCleanupFlag flag)
      : pid(p), registry(r), cleanup_flag(std::move(flag)) {
    if (auto fd = open_pidfd(pid)) pidfd = std::move(*fd);
  }

  const pid_t pid;
  UniqueFd pidfd;  // empty when it could not be opened: waits then fail
  std::mutex m;    // around reaping, the group's release and the drop
  ChildGroupRegistry* registry;  // null once the group is released, or when it was never ours
  bool exited = false;
  int exit_status = 0;
  bool abandoned = false;  // dropped: the background reaper owns the child
  ChildCleanupFlag cleanup_flag;
  std::atomic<bool> cleanup_verified{true};

  void clear_flag() {
    if (cleanup_flag) cleanup_flag->store(false);
  }

  void release_group_locked() {
    if (!registry) return;
    std::exchange(registry, nullptr)->remove(pid);
    // Killed even after a normal exit: whatever the child left in its group dies with it.
    if (pid >= 2 && (::kill(-pid, SIGKILL) == 0 || errno == ESRCH)) return;
    cleanup_verified.store(false);
    clear_flag();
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

  void drop() {
    std::lock_guard lock(m);
    (void)try_reap_locked();
    // Still running: the whole group goes while the leader lives, so its id cannot name a stranger.
    release_group_locked();
    if (exited) return;
    clear_flag();
    abandoned = true;
    ::kill(pid, SIGKILL);
    reap_in_background(pid, std::move(pidfd));
  }
};

}  // namespace detail

std::optional<int> ChildExitView::try_reap() const { return state_ ? state_->try_reap() : std::nullopt; }

int ChildExitView::duplicate_pidfd() const {
  if (!state_) return -1;
  std::lock_guard lock(state_->m);
  return state_->pidfd ? ::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 3) : -1;
}

OwnedChild::OwnedChild(pid_t pid, ChildGroupRegistry* registry, ChildCleanupFlag cleanup_flag)
    : state_(std::make_shared<detail::OwnedChildState>(pid, registry, std::move(cleanup_flag))) {}

OwnedChild::OwnedChild(OwnedChild&&) noexcept = default;

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    OwnedChild gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

OwnedChild::~OwnedChild() {
  if (state_) state_->drop();
}

pid_t OwnedChild::pid() const { return state_ ? state_->pid : -1; }

bool OwnedChild::exited() const {
  if (!state_) return false;
  std::lock_guard lock(state_->m);
  return state_->exited;
}

std::optional<int> OwnedChild::exit_status() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->m);
  if (!state_->exited) return std::nullopt;
  return state_->exit_status;
}

bool OwnedChild::cleanup_verified() const { return !state_ || state_->cleanup_verified.load(); }

bool OwnedChild::group_held() const {
  if (!state_) return false;
  std::lock_guard lock(state_->m);
  return state_->registry != nullptr;
}

std::optional<int> OwnedChild::try_reap() { return state_ ? state_->try_reap() : std::nullopt; }

void OwnedChild::release_group() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  state_->release_group_locked();
}

void OwnedChild::terminate_group() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  if (state_->exited || !state_->registry || state_->pid < 2) return;
  ::kill(-state_->pid, SIGTERM);
}

void OwnedChild::kill() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  if (!state_->exited) ::kill(state_->pid, SIGKILL);
}

}  // namespace zu::core
