#pragma once
// `init`: marks a folder as a project with a minimal ve.veve and says how to start the project
// service. It never overwrites a file, starts a service or runs a workflow.

#include <string_view>

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"

namespace zu::cli {

// The project file `init` writes, byte for byte.
inline constexpr std::string_view kDefaultProjectFile =
    "zu: project/v1\n"
    "runs: runs\n"
    "cache: .zu/cache\n"
    "workflows: [workflows]\n";

inline constexpr std::string_view kNotAProjectFile =
    "ve.veve exists but is not a project file; nothing was overwritten";

VerbResult init_verb(InitArgs args);

}  // namespace zu::cli
