#pragma once
// `export`: a terminal saved run copied for portable inspection through a RunExporter, reported as
// text or as the exporter's JSON document. Never executes or uploads anything.

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"
#include "cli/verbs/export/run_exporter.hpp"

namespace zu::cli {

// Status 0 when exported, 2 when refused; an error only when the working directory cannot be had.
VerbResult export_verb(const ExportArgs& args, const RunExporter& exporter);

}  // namespace zu::cli
