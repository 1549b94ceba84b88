#pragma once
// Child processes that play the other side for the service's state and client tests: a lock holder
// run by flock(1) and the Python fake service. Each is read up to its "ready" line and its group
// killed and reaped when the test drops it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/spawn.hpp"

namespace zu::viewer::testing {

class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv) {
    core::SpawnRequest request;
    request.argv = std::move(argv);
    request.stdin_mode = core::StdioMode::Null;
    request.stdout_mode = core::StdioMode::Pipe;
    auto child = core::spawn_child(request);
    EXPECT_TRUE(child);
    if (!child) return;
    child_ = std::move(*child);
    char c;
    while (::read(child_.stdout_fd.get(), &c, 1) == 1 && c != '\n') line_ += c;
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { kill(); }

  // The first line it printed.
  const std::string& line() const { return line_; }
  pid_t pid() const { return child_.pid; }
  void kill() {
    if (child_.pid <= 0) return;
    ::kill(-child_.pid, SIGKILL);
    int status;
    ::waitpid(child_.pid, &status, 0);
    child_.pid = -1;
  }

 private:
  core::ChildProcess child_;
  std::string line_;
};

// Another process holding an exclusive flock(2) lock on the file until it is dropped. The lock stays
// with flock(1) itself (-o), so reaping it is enough to know the lock is gone.
inline std::unique_ptr<PeerProcess> hold_lock(const std::filesystem::path& file) {
  auto holder = std::make_unique<PeerProcess>(
      std::vector<std::string>{"flock", "-x", "-o", file.string(), "sh", "-c", "echo ready; exec sleep 60"});
  EXPECT_EQ(holder->line(), "ready");
  return holder;
}

}  // namespace zu::viewer::testing
