#pragma once
// The project that governs a verb's target, and how a loaded plan's files are named in messages.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/loading/plan_loading.hpp"
#include "core/project/node_host_ops.hpp"

namespace zu::cli {

// Where the search for a target's project starts: the target under the working directory when its
// extension is exactly "yml" or "yaml" (bytes, lower case), else the working directory.
std::filesystem::path project_search_start(std::string_view target, const std::filesystem::path& working_directory);

// The root of the governing project: the nearest ve.veve upward from the search start, or a default
// project rooted at the start. None when a ve.veve found cannot be read or is invalid.
std::optional<std::filesystem::path> governing_project_root(std::string_view target,
                                                            const std::filesystem::path& working_directory);

// The node-host operations of planning for the target's project, not yet started. Never fails: a
// project that cannot be read leaves the host without a project.
std::unique_ptr<core::NodeHostOps> open_project_for_target(std::string_view target,
                                                           const std::filesystem::path& working_directory);

// The workflow file below its project's root, else its file name, else "".
std::string workflow_display_name(const core::LoadedPlan& plan);
// The takes file below the project's root, else its file name, else "".
std::string takes_file_display_name(const core::LoadedPlan& plan);

}  // namespace zu::cli
