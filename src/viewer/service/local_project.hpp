#pragma once
// One project as the project service and its catalog reach it: the canonical root, the runs folder,
// the service's state folder `.zu/service` (kept 0700, with an exclusion file holding "*") and the
// project id. Also the lighter lookup of the catalog folder that never creates anything.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/folder/io_error.hpp"

namespace zu::viewer {

using runtime::IoError;
using runtime::IoResult;

struct LocalProject {
  std::filesystem::path root;
  std::filesystem::path runs_dir;
  std::filesystem::path service_dir;
  std::string project_id;
};

inline constexpr std::string_view kRootNotDirectory = "The project root is not a directory.";
inline constexpr std::string_view kRootNotUtf8 = "The project root is not valid UTF-8.";
inline constexpr std::string_view kStateSymlink = "Service state must not use symbolic links.";
inline constexpr std::string_view kExclusionText = "The local service exclusion file must contain '*'.";
inline constexpr std::string_view kStateUnavailable = "The local service state directory is unavailable.";

// A refusal of the catalog or the service: the invalid-data class carrying the sentence.
IoError io_error_other(std::string_view message);

// Creates what is missing, repairs the modes and checks the exclusion file. `runs_setting` is the
// project's configured runs path (relative to the root unless absolute).
IoResult<LocalProject> write_local_project(const std::filesystem::path& root, const std::filesystem::path& runs_setting);
// Checks the three folders are real directories reached without links; changes nothing.
IoResult<void> service_state_dir(const LocalProject& project);
// The catalog's `entries` folder, or none when there is no catalog yet; creates nothing.
IoResult<std::optional<std::filesystem::path>> find_catalog_dir(const std::filesystem::path& root);

}  // namespace zu::viewer
