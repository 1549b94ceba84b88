#pragma once
// `inspect`: a run's summary from its own folder, as text or JSON, with an optional check of the files
// it placed; then, when asked, the run handed to a viewer. And the other verbs that read one saved
// run: `observe` and `export`.

#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"

namespace zu::cli {

// What RUN names when it is not a folder: a workflow id (one plain component) or WORKFLOW_ID/NAME (two,
// the second a valid run name); none for any other shape.
struct RunSelector {
  std::string workflow_id;
  std::optional<std::string> name;
};
std::optional<RunSelector> parse_run_selector(std::string_view run);

VerbResult inspect_verb(InspectArgs args);

// `observe`: one JSON document on standard output, a bounded batch of recorded events after a cursor
// or a consistent snapshot, or the observation's error document.
VerbResult observe_verb(ObserveArgs args);

// The `export` verb: one terminal saved run copied into a new folder for portable inspection. It
// reads no key, starts no process, opens no socket and never writes the run folder. 0 when exported,
// 2 when the export refused.
VerbResult export_verb(ExportArgs args);

}  // namespace zu::cli
