#include "core/util/child_groups.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>

namespace zu::core {

bool ChildGroupRegistry::add(pid_t group) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (std::find(groups_.begin(), groups_.end(), group) == groups_.end()) groups_.push_back(group);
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
  // Ids 0 and 1 would name our own group or init's: never a group we started.
  bool clean = true;
  for (pid_t group : taken) {
    if (group < 2) {
      clean = false;
      continue;
    }
    if (::kill(-group, SIGKILL) != 0 && errno != ESRCH) clean = false;
  }
  return clean;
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

}  // namespace zu::core
