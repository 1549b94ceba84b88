#pragma once
// Everything a plan needs for one target, gathered before anything is planned: the search project
// (where the command runs) and the workflow's home project (the nearest ve.veve above its file), the
// workflow, its compiled input schema and bound inputs, the lock, a fresh node registry, the route
// tables and the takes file. Nothing is written, and no node-host process is needed unless the target
// is a builder; project node types are described later, when expansion first uses one.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/inputs/argument_flags.hpp"
#include "core/inputs/input_binding.hpp"
#include "core/money/money.hpp"
#include "core/project/node_host_ops.hpp"
#include "core/project/project_file.hpp"
#include "core/project/takes_file.hpp"
#include "core/project/targets.hpp"
#include "core/project/workflow_document.hpp"
#include "core/registry/node_registry.hpp"
#include "core/routes/route_table.hpp"

namespace zu::core {

struct PlanRequest {
  std::optional<Usd> max_usd;  // --max-usd, passed through
  std::string target;
  std::filesystem::path working_folder;
  std::vector<std::string> input_files;  // --inputs, as written
  InputFlags input_flags;
  BuilderArguments builder_arguments;    // --arg NAME=VALUE
  std::vector<std::string> route_files;  // --routes, as written
  RouteTable builtin_routes;             // the carried table as the caller loaded it
};

struct LoadedPlan {
  Project search_project;
  Project home_project;
  std::optional<Usd> max_usd;
  std::filesystem::path working_folder;
  BoundInputs inputs;
  RouteTable route_tables;  // the combined table the plan routes with
  TakesMap takes;
  std::filesystem::path takes_path;  // where the takes file is or would be
  NodeRegistry registry;             // home root, sources, lock and default routes; nothing resolved yet
  JsonObject scratch;                // empty: for the planning code's own use
  JsonValue input_schema;
  std::shared_ptr<const LoadedWorkflow> workflow;
};

// The first refusal of any step is the result, unchanged; the only message of its own is a builder
// target given input flags ("unknown flag <word>; a builder takes its arguments as --arg").
Result<LoadedPlan> load_project(const PlanRequest& request, NodeHostOps& host);
// The part that needs no inputs: the home project and the workflow, with the host opened on the home.
Result<std::pair<Project, std::shared_ptr<const LoadedWorkflow>>> load_project_workflows(
    std::string_view target, const std::filesystem::path& working_folder, const BuilderArguments& arguments,
    NodeHostOps& host);
// A workflow file's own project; a builder's is its search project.
Result<Project> home_project(const LoadedTarget& target);
// The path below the root ("/"-joined, both normalised), else its file name, else the empty text.
std::string project_relative_label(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace zu::core
