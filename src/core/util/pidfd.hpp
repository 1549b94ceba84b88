#pragma once
// A process descriptor of a child (pidfd_open): readable once the child has ended, and valid for as
// long as it is open, whatever happens to the pid.

#include <sys/types.h>

#include <expected>
#include <system_error>

#include "core/util/unique_fd.hpp"

namespace zu::core {

// Close-on-exec; fails for a pid that names no process (or one already reaped).
std::expected<UniqueFd, std::error_code> open_pidfd(pid_t pid);

}  // namespace zu::core
