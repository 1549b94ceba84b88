#pragma once
// A run's event record folded into the latest state of every instance it mentions and its latest
// start, finish and cancel records. Reads nothing but the records it is given.

#include <vector>

#include "core/json/json.hpp"

namespace zu::cli {

// {"instances": {id: state object}, "run": {event name: record without `kind`}}, both in first-seen
// order. Records that are not objects with a text `event` are skipped.
core::JsonValue project_run_events(const std::vector<core::JsonValue>& events);

}  // namespace zu::cli
