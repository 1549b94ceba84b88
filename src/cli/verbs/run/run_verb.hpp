#pragma once
// `run`: checks its options, loads the project, starts a stand-in when asked, builds the engine, plans,
// and hands the run to the run driver; then prints the outcome and delivers the outputs asked for.

#include "cli/cli/dispatch.hpp"

namespace zu::cli {

VerbResult run_verb(RunArgs args);

}  // namespace zu::cli
