#pragma once
// `project`: a run folder's event record projected to its state, printed as one JSON document.

#include "cli/cli/dispatch.hpp"

namespace zu::cli {

VerbResult project_verb(ProjectArgs args);

}  // namespace zu::cli
