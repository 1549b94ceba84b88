#pragma once
// The process-wide list of child process groups that must not outlive the program: whoever starts a
// child in a group of its own registers the group, and the process kills every one still listed when
// it ends (after the verb, or on a forced exit).

#include <sys/types.h>

#include <mutex>
#include <span>
#include <vector>

namespace zu::core {

class ChildGroupRegistry {
 public:
  // Lists the group (again, if it is listed already). False once the registry is closed: the caller
  // then owns the group and must kill it itself.
  bool add(pid_t group);
  // Drops every entry of a group whose children were reaped by their owner; unknown groups are ignored.
  void remove(pid_t group);
  // Closes the registry and sends SIGKILL to every listed group whose id is 2 or more, in registration
  // order; true when each was killed or already gone and no id below 2 was listed.
  bool kill_all();
  bool closed() const;
  std::vector<pid_t> groups() const;

 private:
  mutable std::mutex mutex_;
  std::vector<pid_t> groups_;
  bool closed_ = false;
};

// The one registry of the process.
ChildGroupRegistry& child_groups();

// Kills every registered child process group; never fails visibly. Safe to call more than once.
void kill_all_child_groups();

// Sends SIGKILL to each group in order, without the registry. True when every one was killed or had no
// member left (ESRCH); an id below 2 is never signalled and counts as a failure.
bool kill_child_groups(std::span<const pid_t> groups);

}  // namespace zu::core
