#pragma once
// Putting a run folder or a plan into the project's catalog, which works with no service running, and
// the address of its entry when a consistent service runs. The probe may block for about 2.5 s, so a
// caller on a runtime runs these as blocking work.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/engine/service_view.hpp"
#include "core/json/json.hpp"
#include "core/project/project_file.hpp"
#include "viewer/service/local_project.hpp"

namespace zu::cli {

// The entry's address, NoService, or the error ("project service catalog", "service run registration",
// "service plan registration").
// Whether a run goes to the project's service instead of a viewer of its own: a project file governs
// it and its service answers as running.
bool project_service_running(const core::Project& project);

ServiceRegistration register_run_with_service(const core::Project& project, const std::filesystem::path& folder);
ServiceRegistration register_plan_with_service(const core::Project& project, const core::JsonValue& plan);

}  // namespace zu::cli
