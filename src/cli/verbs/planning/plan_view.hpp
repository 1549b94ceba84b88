#pragma once
// Where `plan --open` and `--standalone` send the plan document: the project service's catalog, which
// gives its address when a service runs, or a viewer in the foreground.

#include "cli/engine/service_view.hpp"
#include "cli/verbs/service/service_registration.hpp"
#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/project/project_file.hpp"

namespace zu::cli {

// Serves the plan on an available loopback port until the viewer fails; opens the browser when asked.
core::Result<void> serve_plan_in_foreground(core::JsonValue document, bool open);

}  // namespace zu::cli
