#pragma once
// `doctor`: whether this machine and project can run workflows: the program, the node-host Python, and
// the provider keys and routes of the project.

#include <filesystem>

#include "cli/cli/dispatch.hpp"
#include "cli/verbs/doctor/provider_report.hpp"
#include "core/project/project_file.hpp"
#include "core/util/environment.hpp"
#include "runtime/host/python_locate.hpp"

namespace zu::cli {

// The `python` row's value: "<interpreter> <status>". `probe` is the interpreter's probe (none when it
// could not be asked), `host_version` starts a host and gives velto's version it reports, or why not.
std::string python_row_value(const std::string& interpreter_shown, const std::optional<runtime::PythonProbe>& probe,
                             const std::function<std::expected<std::string, std::string>()>& host_version);

VerbResult doctor_verb(DoctorArgs args, const core::EnvironmentSource& environment);

}  // namespace zu::cli
