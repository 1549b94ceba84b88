#pragma once
// `project`: a run folder's event record projected to its state, printed as one JSON document: the
// record folded into the latest state of every instance it mentions and its latest start, finish and
// cancel records.

#include <vector>

#include "cli/cli/dispatch.hpp"
#include "core/json/json.hpp"

namespace zu::cli {

VerbResult project_verb(ProjectArgs args);

// The fold, which reads nothing but the records it is given.
// {"instances": {id: state object}, "run": {event name: record without `kind`}}, both in first-seen
// order. Records that are not objects with a text `event` are skipped.
core::JsonValue project_run_events(const std::vector<core::JsonValue>& events);

}  // namespace zu::cli
