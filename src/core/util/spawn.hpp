#pragma once
// Starting a child process: posix_spawn in a process group of its own, every signal at its default
// action and an empty signal mask, and no descriptor inherited beyond the three standard streams, so
// that no child keeps a lock, pipe or socket of ours alive.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::core {

enum class StdioMode : unsigned char { Inherit, Null, Pipe, Given };

struct SpawnRequest {
  std::vector<std::string> argv;                // argv[0] is looked up on PATH when it holds no "/"
  std::optional<std::vector<std::string>> env;  // "NAME=VALUE" entries; nothing keeps ours
  std::optional<std::string> cwd;
  StdioMode stdin_mode = StdioMode::Inherit;
  StdioMode stdout_mode = StdioMode::Inherit;
  StdioMode stderr_mode = StdioMode::Inherit;
  // The descriptors a Given stream becomes; the caller keeps owning them.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A session of its own (which also makes a group of its own, same id): the terminal's hang-up and
  // Ctrl-C no longer reach it.
  bool new_session = false;
  // Lists the child's group in child_groups(); a closed registry makes the spawn fail, child killed.
  bool register_group = true;
};

struct ChildProcess {
  pid_t pid = -1;     // also the id of its process group
  UniqueFd stdin_fd;  // our ends of the pipes asked for, close-on-exec
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

// How a child ended.
struct ChildExit {
  bool signaled = false;
  int code = 0;  // the exit status, or the signal number when signaled

  bool success() const { return !signaled && code == 0; }
};

// Starts the child (ignoring `register_group`); the failure is the operating system's, for the caller
// to word. A child whose group is to be listed must be registered by the caller.
std::expected<ChildProcess, std::error_code> spawn_child(const SpawnRequest& request);
// spawn_child, the group listed when asked, failures worded "cannot start <program>: <reason>".
Result<ChildProcess> spawn_process(const SpawnRequest& request);

// Waits for the child to end (retrying on EINTR) and drops its group from child_groups().
Result<ChildExit> wait_child(pid_t pid);
// How the child ended if it has, without waiting; its group is dropped once it has ended.
Result<std::optional<ChildExit>> poll_child(pid_t pid);

// The process's environment with the named variables left out, as "NAME=VALUE" entries.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

}  // namespace zu::core
