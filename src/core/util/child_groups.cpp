#include "core/util/child_groups.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>

namespace zu::core {

bool ChildGroupRegistry::add(pid_t group) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  groups_.push_back(group);
  return true;
}

void ChildGroupRegistry::remove(pid_t group) {
  std::lock_guard lock(mutex_);
  std::erase(groups_, group);
}

bool ChildGroupRegistry::kill_all() {
  std::vector<pid_t> taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    taken.swap(groups_);
  }
  return kill_child_groups(taken);
}

bool ChildGroupRegistry::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<pid_t> ChildGroupRegistry::groups() const {
  std::lock_guard lock(mutex_);
  return groups_;
}

ChildGroupRegistry& child_groups() {
  // Built on first use, never destroyed: a forced exit may kill from any thread while statics unwind.
  static ChildGroupRegistry* registry = new ChildGroupRegistry;
  return *registry;
}

void kill_all_child_groups() { child_groups().kill_all(); }

bool kill_child_groups(std::span<const pid_t> groups) {
  // Ids 0 and 1 would name our own group or init's: never a group we started.
  bool all = true;
  for (pid_t group : groups) {
    if (group < 2) {
      all = false;
      continue;
    }
    if (::kill(-group, SIGKILL) != 0 && errno != ESRCH) all = false;
  }
  return all;
}

}  // namespace zu::core
