/*
 * Starts children through posix_spawn and collects how they ended through waitpid. spawn_child
 * turns the request into attributes, file actions and pipes and launches the program;
 * spawn_process adds the listing in child_groups() and worded errors. wait_child and poll_child
 * reap the child and take its group off that list, so a listed child has to end in one of them.
 */
#include "core/util/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "core/util/child_groups.hpp"

extern char** environ;

namespace zu::core {

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

ErrorRecord spawn_error(std::string_view what, int e) {
  return {std::string(what) + ": " + io_error_text(errno_code(e)), ErrorClass::Io};
}

// Owns posix_spawn's two attribute objects for one call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Set only after the matching init succeeded, so an early return never destroys an object that
  // was not initialised.
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// The two ends of one pipe, named by who uses them rather than by direction.
struct PipeEnds {
  UniqueFd parent;
  UniqueFd child;
};

// Returns the errno on failure and nothing on success. `child_reads` is true for stdin alone,
// where the child gets the read end and we keep the write end.
std::optional<int> make_pipe(PipeEnds& ends, bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  ends.child = child_reads ? std::move(read_end) : std::move(write_end);
  ends.parent = child_reads ? std::move(write_end) : std::move(read_end);
  return std::nullopt;
}

}  // namespace

std::expected<ChildProcess, std::error_code> spawn_child(const SpawnRequest& request) {
  // Reported as a program not found; the code below relies on argv[0] being there.
  if (request.argv.empty() || request.argv[0].empty()) return std::unexpected(errno_code(ENOENT));

  SpawnSetup setup;
  if (int e = posix_spawn_file_actions_init(&setup.actions); e != 0) return std::unexpected(errno_code(e));
  setup.actions_ok = true;
  if (int e = posix_spawnattr_init(&setup.attr); e != 0) return std::unexpected(errno_code(e));
  setup.attr_ok = true;

  // Ignored signals and the signal mask both survive exec, so without these two sets the child
  // would start with ours.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // A session leader cannot also setpgid: the session's group is the child's own either way.
  short group_flag = POSIX_SPAWN_SETPGROUP;
  if (request.new_session) group_flag = POSIX_SPAWN_SETSID;
  else posix_spawnattr_setpgroup(&setup.attr, 0);
  // An attribute set above takes effect only through its flag here. The group value 0 means a new
  // group numbered by the child's own pid.
  posix_spawnattr_setflags(&setup.attr, group_flag | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Holds the child's ends open until the spawn is done. They close when this function returns,
  // and without that our read of its output would never see the end.
  PipeEnds streams[3];
  const StdioMode modes[3] = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == StdioMode::Null) {
      posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[fd] == StdioMode::Pipe) {
      if (auto e = make_pipe(streams[fd], fd == 0)) return std::unexpected(errno_code(*e));
      // dup2 onto the standard number clears close-on-exec for that copy only; both ends stay blocking.
      posix_spawn_file_actions_adddup2(&setup.actions, streams[fd].child.get(), fd);
    } else if (modes[fd] == StdioMode::Given) {
      // There is no field for a given stdin, so StdioMode::Given on stream 0 fails with EBADF.
      int given = fd == 1 ? request.stdout_fd : fd == 2 ? request.stderr_fd : -1;
      if (given < 0) return std::unexpected(errno_code(EBADF));
      posix_spawn_file_actions_adddup2(&setup.actions, given, fd);
    }
  }
  // File actions run in the order added: the dup2 steps above must come before the close below,
  // which takes their source descriptors away.
  if (request.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, request.cwd->c_str());
  // Descriptors opened by libraries without O_CLOEXEC must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  // The pointers borrow the request's strings, which outlive the call; the const_cast only meets
  // posix_spawn's signature.
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (request.env) {
    envp.reserve(request.env->size() + 1);
    for (const auto& e : *request.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int e = request.argv[0].find('/') == std::string::npos
              ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env)
              : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);
  if (e != 0) return std::unexpected(errno_code(e));

  ChildProcess child;
  child.pid = pid;
  // For a stream that is not a pipe the end moved here is empty.
  child.stdin_fd = std::move(streams[0].parent);
  child.stdout_fd = std::move(streams[1].parent);
  child.stderr_fd = std::move(streams[2].parent);
  return child;
}

Result<ChildProcess> spawn_process(const SpawnRequest& request) {
  // Checked here too, because the message for a failed spawn reads argv[0].
  if (request.argv.empty() || request.argv[0].empty())
    return fail(ErrorClass::Io, "cannot start a process without a program");
  auto child = spawn_child(request);
  if (!child) return fail(ErrorClass::Io, "cannot start " + request.argv[0] + ": " + io_error_text(child.error()));
  // The child is already running at this point. When it cannot be listed, the negative pid kills
  // its whole group, and waitpid then reaps it so that no zombie stays.
  if (request.register_group && !child_groups().add(child->pid)) {
    ::kill(-child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);
    return fail(ErrorClass::Io, "cannot start " + request.argv[0] + ": the program is shutting down");
  }
  return std::move(*child);
}

Result<ChildExit> wait_child(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(spawn_error("cannot wait for process " + std::to_string(pid), errno));
  // Once reaped, the pid may be given to another process, so its group must not stay listed.
  child_groups().remove(pid);
  if (WIFSIGNALED(status)) return ChildExit{true, WTERMSIG(status)};
  return ChildExit{false, WEXITSTATUS(status)};
}

namespace {

ChildExit exit_of(int status) {
  if (WIFSIGNALED(status)) return ChildExit{true, WTERMSIG(status)};
  return ChildExit{false, WEXITSTATUS(status)};
}

}  // namespace

Result<std::optional<ChildExit>> poll_child(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(spawn_error("cannot wait for process " + std::to_string(pid), errno));
  // With WNOHANG, 0 means the child is still running: it stays listed and can be polled again.
  if (got == 0) return std::optional<ChildExit>{};
  child_groups().remove(pid);
  return std::optional<ChildExit>{exit_of(status)};
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without "=" counts as a name in full, since substr then runs to the end.
    std::string_view name = entry.substr(0, entry.find('='));
    // Whole names are compared: leaving out "PATH" drops "PATH=/bin" but keeps "PATHEXT=x".
    if (std::find(names.begin(), names.end(), name) == names.end()) out.emplace_back(entry);
  }
  return out;
}

}  // namespace zu::core
