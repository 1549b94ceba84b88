#pragma once
// One spawned node-host child: the owned child (its group, registered or not, killed once when its end is
// seen or the record is dropped; a running child dropped is killed and reaped in the background, and the
// cleanup then counts as unverified), and its connection.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/util/owned_child.hpp"
#include "runtime/async/async_wait.hpp"
#include "runtime/host/connection.hpp"

namespace zu::runtime {

// One boolean shared by a pool and every host it starts: cleared, never set again, when any child's
// cleanup cannot be verified.
using CleanupFlag = core::ChildCleanupFlag;
CleanupFlag new_cleanup_flag();

namespace detail {
struct ExitWatch;
}  // namespace detail

// Completes once the child has ended (reaped then) with its raw status; when waiting fails it either
// completes with none or, when made to hold, never completes, so a racing branch decides.
class HostExitWait : public AsyncWait<HostExitWait, std::optional<int>> {
 public:
  HostExitWait(core::ChildExitView child, bool hold_on_failure);
  HostExitWait(HostExitWait&&) noexcept;
  ~HostExitWait();

  std::optional<std::optional<int>> poll(const PollContext& cx);

 private:
  core::ChildExitView child_;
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
  // The child goes before its connection.
  ~HostProcess();

  pid_t pid() const { return child_.pid(); }
  bool group_registered() const { return child_.group_held(); }
  bool exited() const { return child_.exited(); }
  std::optional<int> exit_status() const { return child_.exit_status(); }  // the raw wait status, once known
  bool cleanup_verified() const { return child_.cleanup_verified(); }
  const HostConnection& connection() const { return connection_; }

  // The status, reaping the child if it has ended (its group killed first); none while it runs or when
  // the check fails. A known status is returned without a system call.
  std::optional<int> try_wait_child() { return child_.try_reap(); }
  // Forgets and kills the child's group now (once), with the verdict on the cleanup.
  void kill_child_group_on_drop() { child_.release_group(); }
  // SIGKILL to the child alone; a failure is dropped.
  void kill_child() { child_.kill(); }

  // Completes with the status once the child has ended (reaped here); with none when waiting fails.
  HostExitWait wait_for_exit() const { return HostExitWait(child_.exit_view(), false); }
  // The same, but a failed wait never completes (its result is always a status).
  HostExitWait wait_for_host_exit() const { return HostExitWait(child_.exit_view(), true); }

 private:
  core::OwnedChild child_;
  HostConnection connection_;
};

// Ending a node host in escalating steps, each bounded by the full limit anew: "shutdown" and "exit"
// (graceful stops only, and only while the connection is open), the end of its input, the wait for its
// exit, and only then SIGKILL to its group and to itself, an unbounded wait for the killed child and a
// one-second close of its input. Nothing is reported: an end that cannot be seen shows as no status.
//
// The coroutines take the process by reference: it must stay in place until they complete.

using HostTimeLimit = std::chrono::nanoseconds;

// "shutdown" (its answer, or its failure, dropped) then "exit"; false when the limit passed first.
boost::asio::awaitable<bool> host_shutdown_task(HostConnection connection, HostTimeLimit limit);

// The full stop; the raw status when the child's end was seen.
boost::asio::awaitable<std::optional<int>> stop_host(HostProcess& process, HostTimeLimit limit, bool graceful);
// The kill path alone.
boost::asio::awaitable<std::optional<int>> kill_host(HostProcess& process);

}  // namespace zu::runtime
