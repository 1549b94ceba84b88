/*
 * Makes the raw pidfd_open system call and returns either the descriptor, owned by a UniqueFd, or
 * the errno of the failure.
 */
#include "core/util/pidfd.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace zu::core {

std::expected<UniqueFd, std::error_code> open_pidfd(pid_t pid) {
  // pidfd_open always sets close-on-exec.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return UniqueFd(static_cast<int>(fd));
}

}  // namespace zu::core
