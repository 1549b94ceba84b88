#pragma once
// `inspect`: a run's summary from its own folder, as text or JSON, with an optional check of the files
// it placed; then, when asked, the run handed to a viewer.

#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace zu::cli
