/*
 * Finds the project governing a command-line target and labels a plan's files relative to their
 * project. The target's extension picks where the search starts, and the root found there, or
 * none, goes into the node-host runtime.
 */
#include "cli/engine/project_lookup.hpp"

#include "core/project/project_file.hpp"
#include "runtime/host/node_host_runtime.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

fs::path project_search_start(std::string_view target, const fs::path& working_directory) {
  // Trailing slashes are ignored for the extension test, so "flows/build.yml/" still counts as a
  // workflow; a lone "/" is kept.
  std::string_view trimmed = target;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view name = trimmed.substr(trimmed.find_last_of('/') + 1);
  std::size_t dot = name.find_last_of('.');
  // A leading dot starts a hidden name, not an extension: ".yml" has none.
  std::string_view extension = dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
  // An absolute target replaces the working directory in this join.
  if (extension == "yml" || extension == "yaml") return working_directory / fs::path(std::string(target));
  return working_directory;
}

std::optional<fs::path> governing_project_root(std::string_view target, const fs::path& working_directory) {
  auto project = core::read_project_file(project_search_start(target, working_directory));
  if (!project) return std::nullopt;
  return project->root;
}

std::unique_ptr<core::NodeHostOps> open_project_for_target(std::string_view target, const fs::path& working_directory) {
  return std::make_unique<runtime::NodeHostRuntime>(governing_project_root(target, working_directory));
}

std::string workflow_display_name(const core::LoadedPlan& plan) {
  if (!plan.workflow) return {};
  return core::project_relative_label(plan.home_project.root, plan.workflow->path);
}

std::string takes_file_display_name(const core::LoadedPlan& plan) {
  if (plan.takes_path.empty()) return {};
  return core::project_relative_label(plan.search_project.root, plan.takes_path);
}

}  // namespace zu::cli
