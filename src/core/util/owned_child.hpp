#pragma once
// One child spawned in a process group of its own (group id = pid) and the group's place in a registry.
// The group is sent SIGKILL exactly once: when the child's end is seen (while the leader is still a
// zombie, so the group id cannot have been reused) or when the group is released. An owner dropped
// before the child's end was seen kills the group and the child and leaves the reaping to the
// background reaper. Exits are learnt through the child's process descriptor and waitid(WNOWAIT);
// never waitpid(-1) or SIGCHLD.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>

#include "core/util/child_groups.hpp"

namespace zu::core {

namespace detail {
struct OwnedChildState;
}

// A shared flag, cleared (never set again) when a group kill cannot be verified or a running child is
// left to the background reaper; one may serve many children.
using ChildCleanupFlag = std::shared_ptr<std::atomic<bool>>;

// What a wait in flight holds, which may outlive the owner: it reaps the child once it has ended but
// never kills it; once the owner has let a running child go, it sees no end.
class ChildExitView {
 public:
  ChildExitView() = default;
  explicit ChildExitView(std::shared_ptr<detail::OwnedChildState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  // The raw wait status, reaping the child if it has ended (its group killed first); none while it runs.
  std::optional<int> try_reap() const;
  // A new close-on-exec copy of the process descriptor, readable once the child has ended; -1 when
  // there is none (it could not be opened, or the child was let go).
  int duplicate_pidfd() const;

 private:
  std::shared_ptr<detail::OwnedChildState> state_;
};

class OwnedChild {
 public:
  // No child: nothing exits, nothing is killed.
  OwnedChild() = default;
  // Takes over the child; its group is listed in `registry`, or is not ours to kill when that is null.
  OwnedChild(pid_t pid, ChildGroupRegistry* registry, ChildCleanupFlag cleanup_flag = {});
  OwnedChild(OwnedChild&&) noexcept;
  OwnedChild& operator=(OwnedChild&&) noexcept;
  ~OwnedChild();

  pid_t pid() const;  // -1 for none
  bool exited() const;
  std::optional<int> exit_status() const;  // the raw wait status, once known
  // False once a kill of the group failed.
  bool cleanup_verified() const;
  bool group_held() const;

  // The status, reaping the child if it has ended (its group killed first); none while it runs or when
  // the check fails. A known status is returned without a system call.
  std::optional<int> try_reap();
  // Forgets the group in its registry and kills it (once).
  void release_group();
  // SIGTERM to the whole group, while the group is still ours and the child not reaped.
  void terminate_group();
  // SIGKILL to the child alone, unless it was reaped; a failure is dropped.
  void kill();

  ChildExitView exit_view() const { return ChildExitView(state_); }

 private:
  std::shared_ptr<detail::OwnedChildState> state_;
};

}  // namespace zu::core
