#pragma once
// The `runs` verb: its subcommands over one runs scan and the project service's catalog.

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"
#include "cli/verbs/runs_scan.hpp"

namespace zu::cli {

VerbResult runs_verb(RunsArgs args, const RunCatalog& catalog);

}  // namespace zu::cli
