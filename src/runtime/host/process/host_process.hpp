#pragma once
// One spawned node-host child: its pid (also its process group's id), the group's registration, its
// exit status once seen, its connection, and whether its cleanup could be verified. The group is sent
// SIGKILL exactly once, when the child's end is seen (while the leader is still a zombie, so the group
// id cannot have been reused) or when the record is dropped. A record dropped before the child's end
// was seen kills the child, marks the cleanup unverified and leaves the reaping to a background thread.
// Exits are learnt through a process descriptor awaited on Asio, then waitid; never waitpid(-1) or
// SIGCHLD.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/async/async_wait.hpp"
#include "runtime/host/connection.hpp"

namespace zu::runtime {

// One boolean shared by a pool and every host it starts: cleared, never set again, when any child's
// cleanup cannot be verified.
using CleanupFlag = std::shared_ptr<std::atomic<bool>>;
CleanupFlag new_cleanup_flag();

namespace detail {
struct ChildRecord;
struct ExitWatch;
}  // namespace detail

// Completes once the child has ended (reaped then) with its raw status; when waiting fails it either
// completes with none or, when made to hold, never completes, so a racing branch decides.
class HostExitWait : public AsyncWait<HostExitWait, std::optional<int>> {
 public:
  HostExitWait(std::shared_ptr<detail::ChildRecord> child, bool hold_on_failure);
  HostExitWait(HostExitWait&&) noexcept;
  ~HostExitWait();

  std::optional<std::optional<int>> poll(const PollContext& cx);

 private:
  std::shared_ptr<detail::ChildRecord> child_;
  bool hold_on_failure_;
  bool failed_ = false;
  std::shared_ptr<detail::ExitWatch> watch_;
};

class HostProcess {
 public:
  // No child: what a moved-from record is (nothing exits, nothing is killed).
  HostProcess() = default;
  // Takes over a child spawned in a group of its own (group id = pid), registered or not.
  HostProcess(pid_t pid, bool group_registered, HostConnection connection, std::optional<CleanupFlag> cleanup_flag);
  HostProcess(HostProcess&&) noexcept;
  HostProcess& operator=(HostProcess&&) noexcept;
  ~HostProcess();

  pid_t pid() const;
  bool group_registered() const;
  bool exited() const;
  std::optional<int> exit_status() const;  // the raw wait status, once known
  bool cleanup_verified() const;
  const HostConnection& connection() const { return connection_; }

  // The status, reaping the child if it has ended (its group killed first); none while it runs or when
  // the check fails. A known status is returned without a system call.
  std::optional<int> try_wait_child();
  // Forgets and kills the child's group now (once), with the verdict on the cleanup.
  void kill_child_group_on_drop();
  // SIGKILL to the child alone; a failure is dropped.
  void kill_child();

  // Completes with the status once the child has ended (reaped here); with none when waiting fails.
  HostExitWait wait_for_exit() const { return HostExitWait(child_, false); }
  // The same, but a failed wait never completes (its result is always a status).
  HostExitWait wait_for_host_exit() const { return HostExitWait(child_, true); }

 private:
  std::shared_ptr<detail::ChildRecord> child_;
  HostConnection connection_;
};

}  // namespace zu::runtime
