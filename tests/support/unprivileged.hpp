#pragma once
// Runs a check as a user without privileges, for the refusals root never meets (root reads a file
// whatever its mode): under root in a forked child that has become uid 65534, otherwise right here. The
// check returns what it saw, as text, and the test compares that text; it must not use gtest's
// assertions, which would report in the child. The folders it reads must let uid 65534 pass.

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace zu::testing {

inline std::string as_unprivileged(const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (child == 0) {
    ::close(ends[0]);
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
    const std::string seen = dropped ? check() : "cannot become uid 65534";
    for (std::size_t at = 0; at < seen.size();) {
      const ssize_t n = ::write(ends[1], seen.data() + at, seen.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(3);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);  // no destructors or leak checks of the parent's state in the child
  }
  ::close(ends[1]);
  std::string seen;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    seen += "\n(the unprivileged check ended with status " + std::to_string(status) + ")";
  return seen;
}

}  // namespace zu::testing
