/*
 * Turns the optional `--project` value into a project and its service handle, stopping at the
 * first failing step.
 */
#include "cli/verbs/service/service_project.hpp"

#include <filesystem>
#include <system_error>

namespace zu::cli {

core::ErrorRecord labelled_io(std::string_view label, const viewer::IoError& error) {
  return {std::string(label) + ": " + error.short_text(), core::ErrorClass::Io};
}

core::Result<viewer::LocalProject> open_service_catalog(const core::Project& project) {
  auto local = viewer::write_local_project(project.root, project.runs);
  if (!local) return std::unexpected(labelled_io("project service catalog", local.error()));
  return std::move(*local);
}

core::Result<ServiceProject> open_service_project(const std::optional<std::string>& project) {
  std::filesystem::path folder = project.value_or(".");
  std::error_code ec;
  // With the error_code overload a path that cannot be examined does not throw: it gets the same
  // error as one that is missing or names a file.
  if (!std::filesystem::is_directory(folder, ec)) return core::fail(core::ErrorClass::Command, kProjectNotDirectory);
  ZU_TRY(found, core::read_project_file(folder));
  ZU_TRY(local, open_service_catalog(found));
  return ServiceProject{std::move(found), std::move(local)};
}

}  // namespace zu::cli
