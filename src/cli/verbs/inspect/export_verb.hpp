#pragma once
// The `export` verb: one terminal saved run copied into a new folder for portable inspection. It
// reads no key, starts no process, opens no socket and never writes the run folder.

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"

namespace zu::cli {

// 0 when exported, 2 when the export refused.
VerbResult export_verb(ExportArgs args);

}  // namespace zu::cli
