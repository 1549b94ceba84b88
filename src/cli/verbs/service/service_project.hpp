#pragma once
// What every service verb does first: the project that governs `--project` and its service handle, the
// `LocalProject` whose catalog and state folder the verbs and registrations reach.

#include <optional>
#include <string>

#include "core/error/error_record.hpp"
#include "core/project/project_file.hpp"
#include "viewer/service/local_project.hpp"
#include "viewer/service/service_state.hpp"

namespace zu::cli {

inline constexpr const char* kProjectNotDirectory = "--project must name an existing directory";

struct ServiceProject {
  core::Project project;
  viewer::LocalProject local;
};

// The label, a colon, a blank and the error's text.
core::ErrorRecord labelled_io(std::string_view label, const viewer::IoError& error);

// The project's LocalProject, made or repaired; failures labelled "project service catalog".
core::Result<viewer::LocalProject> open_service_catalog(const core::Project& project);

// `--project` (or "."), which must be an existing directory; the project governing it; its catalog.
core::Result<ServiceProject> open_service_project(const std::optional<std::string>& project);

}  // namespace zu::cli
