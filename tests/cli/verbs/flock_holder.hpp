#pragma once
// A real flock(1) holding a lock file for the life of the object: constructed once the holder has the
// lock (it says so on its output), killed and reaped on destruction. Shared or exclusive.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/util/spawn.hpp"

namespace zu::testing {

class FlockHolder {
 public:
  explicit FlockHolder(const std::filesystem::path& file, bool shared = false) {
    core::SpawnRequest request;
    request.argv = {"flock", shared ? "--shared" : "--exclusive", "--close", file.string(), "-c", "echo held; exec sleep 600"};
    request.stdout_mode = core::StdioMode::Pipe;
    auto child = core::spawn_process(request);
    if (!child) throw std::runtime_error(child.error().message);
    child_ = std::move(*child);
    char c = 0;
    std::string line;
    while (::read(child_.stdout_fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line != "held") throw std::runtime_error("flock did not take " + file.string());
  }
  ~FlockHolder() {
    ::kill(-child_.pid, SIGKILL);
    (void)core::wait_child(child_.pid);
  }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

 private:
  core::ChildProcess child_;
};

}  // namespace zu::testing
