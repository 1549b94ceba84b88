#pragma once
// Where `plan --open` and `--standalone` send the plan document: the project service's catalog, which
// answers in words until the service verbs join the build, or a viewer in the foreground.

#include "cli/engine/service_view.hpp"
#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/project/project_file.hpp"

namespace zu::cli {

inline constexpr const char* kNoProjectService = "the project service is not available in this build";

// Records the plan in the project's catalog; the address of its entry, or that no service runs.
ServiceRegistration register_plan_with_service(const core::Project& project, const core::JsonValue& document);

// Serves the plan on an available loopback port until the viewer fails; opens the browser when asked.
core::Result<void> serve_plan_in_foreground(core::JsonValue document, bool open);

}  // namespace zu::cli
