#pragma once
// The process groups of Codex children, kept apart from the node hosts' registry, and killed when the
// program exits. A child started while the program is exiting is killed at once, group and all.

#include <sys/types.h>

#include "core/util/child_groups.hpp"
#include "core/util/spawn.hpp"

namespace zu::providers {

// The one Codex registry of the process.
core::ChildGroupRegistry& codex_child_groups();

enum class CodexRegistration : unsigned char { Recorded, NotRecorded, Refused };

// Records the child's group (its id is the child's); an already reaped child (no id) is not recorded.
// When the registry is closed the whole group gets SIGKILL at once, so a grandchild it forked cannot
// outlive the program.
CodexRegistration register_codex_child(core::ChildGroupRegistry& registry, const core::ChildProcess& child);
inline CodexRegistration register_codex_child(const core::ChildProcess& child) {
  return register_codex_child(codex_child_groups(), child);
}

// Closes the registry and kills every recorded group; true when each was killed or already gone.
bool kill_codex_child_groups(core::ChildGroupRegistry& registry);
inline bool kill_codex_child_groups() { return kill_codex_child_groups(codex_child_groups()); }

// The owner of one recorded group: releasing it, or dropping it unreleased, forgets the group and
// kills it.
class CodexChildGroup {
 public:
  CodexChildGroup() = default;
  CodexChildGroup(core::ChildGroupRegistry& registry, pid_t group) : registry_(&registry), group_(group) {}
  CodexChildGroup(CodexChildGroup&& other) noexcept : registry_(other.registry_), group_(other.group_) { other.group_ = 0; }
  CodexChildGroup& operator=(CodexChildGroup&& other) noexcept;
  CodexChildGroup(const CodexChildGroup&) = delete;
  CodexChildGroup& operator=(const CodexChildGroup&) = delete;
  ~CodexChildGroup() { release(); }

  pid_t group() const noexcept { return group_; }
  // True when the group was killed or already gone (and for an empty guard).
  bool release();

 private:
  core::ChildGroupRegistry* registry_ = nullptr;
  pid_t group_ = 0;
};

}  // namespace zu::providers
