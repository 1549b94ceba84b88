#pragma once
// The words for how a child ended, from its raw wait status, for messages such as "the node host " +
// text: "exited with status 1", "was killed by signal 9 (SIGKILL)", or "exited" when nothing is known.

#include <optional>
#include <string>

namespace zu::runtime {

std::string describe_exit_status(std::optional<int> raw_status);

}  // namespace zu::runtime
