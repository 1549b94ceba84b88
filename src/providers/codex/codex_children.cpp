/*
 * Keeps one process-wide list of Codex process groups and signals each by its negative id. A
 * spawned child enters through register_codex_child, and a CodexChildGroup can own such an entry,
 * taking it off the list before the SIGKILL. Once the registry has closed, a new child is killed
 * instead of listed.
 */
#include "providers/codex/codex_children.hpp"

#include <signal.h>

#include <cerrno>

namespace zu::providers {

namespace {

// ESRCH counts as success, since a group with no process left needs no kill.
bool kill_group(pid_t group) { return ::kill(-group, SIGKILL) == 0 || errno == ESRCH; }

}  // namespace

core::ChildGroupRegistry& codex_child_groups() {
  // Never destroyed: the exit path may kill from any thread while statics unwind.
  static core::ChildGroupRegistry* registry = new core::ChildGroupRegistry;
  return *registry;
}

CodexRegistration register_codex_child(core::ChildGroupRegistry& registry, const core::ChildProcess& child) {
  if (child.pid <= 0) return registry.closed() ? CodexRegistration::Refused : CodexRegistration::NotRecorded;
  if (registry.add(child.pid)) return CodexRegistration::Recorded;
  // Ids below 2 must not reach kill: negated, 0 would signal our own group and 1 every process we
  // may signal.
  if (child.pid >= 2) kill_group(child.pid);
  return CodexRegistration::Refused;
}

bool kill_codex_child_groups(core::ChildGroupRegistry& registry) { return registry.kill_all(); }

CodexChildGroup& CodexChildGroup::operator=(CodexChildGroup&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = other.registry_;
    group_ = other.group_;
    other.group_ = 0;
  }
  return *this;
}

bool CodexChildGroup::release() {
  if (group_ == 0 || registry_ == nullptr) return true;
  const pid_t group = group_;
  // Cleared before the kill, so the destructor after an explicit release does nothing.
  group_ = 0;
  registry_->remove(group);
  return group < 2 || kill_group(group);
}

}  // namespace zu::providers
