#pragma once
// Reaps children that their owner let go of unreaped, after killing them: one thread of its own waits
// for each in turn, so no owner blocks in a destructor and no zombie stays behind.

#include <sys/types.h>

#include "core/util/unique_fd.hpp"

namespace zu::core {

// The child must already have been sent SIGKILL (or be ending). With its process descriptor it is
// waited for through that, so a pid reused meanwhile is never touched; without, by its pid.
void reap_in_background(pid_t pid, UniqueFd pidfd = UniqueFd());

}  // namespace zu::core
