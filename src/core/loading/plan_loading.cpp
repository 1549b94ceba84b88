/*
 * Turns a command's target into a fully loaded plan by running a chain of loading steps, where the
 * first failing step returns its error and ends the work. Input declarations are compiled first,
 * then input values are bound, and then the home project supplies the lock, the registry and the
 * node host's setup. Route tables come from the search project instead, and both projects
 * contribute default routes. The shorter path for listing workflows shares the target, home, label
 * and host steps and skips the rest.
 */
#include "core/loading/plan_loading.hpp"

#include <fmt/format.h>

#include "core/inputs/input_ref.hpp"
#include "core/inputs/input_schema.hpp"
#include "core/project/lock_file.hpp"
#include "core/project/node_type_ref.hpp"
#include "core/project/project_paths.hpp"
#include "core/routes/project_routes.hpp"
#include "core/text/text.hpp"
#include "core/util/path_eq.hpp"
#include "core/util/path_normalization.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

// Whatever made the host refuse the project, the error leaves here classed as a Host failure.
Result<void> open_home(NodeHostOps& host, const Project& home) {
  if (auto opened = host.set_project(home.root, home.sources); !opened)
    return fail(ErrorClass::Host, std::move(opened).error());
  return {};
}

}  // namespace

std::string project_relative_label(const fs::path& root, const fs::path& path) {
  if (auto rel = project_relative_text(root, path)) return *rel;
  return posix_path_text(normalize_lexically(path).filename());
}

// An engaged takes_folder marks a builder target, which has no workflow file to search upwards
// from.
Result<Project> home_project(const LoadedTarget& target) {
  if (target.takes_folder) return target.project;
  return read_project_file(target.workflow.path);
}

Result<std::pair<Project, std::shared_ptr<const LoadedWorkflow>>> load_project_workflows(
    std::string_view target, const fs::path& working_folder, const BuilderArguments& arguments, NodeHostOps& host) {
  ZU_TRY(loaded, load_target(target, working_folder, arguments, host));
  ZU_TRY(home, home_project(loaded));
  // The label has to be set before the workflow moves into a pointer to const below.
  if (!loaded.takes_folder) loaded.workflow.label = project_relative_label(home.root, loaded.workflow.path);
  ZU_TRY_VOID(open_home(host, home));
  auto workflow = std::make_shared<const LoadedWorkflow>(std::move(loaded.workflow));
  return std::pair{std::move(home), std::move(workflow)};
}

Result<LoadedPlan> load_project(const PlanRequest& request, NodeHostOps& host) {
  const bool builder = parse_python_target(request.target).has_value();
  if (builder && !request.input_flags.empty())
    return fail(ErrorClass::Command, fmt::format("unknown flag {}; a builder takes its arguments as --arg",
                                                 request.input_flags.front()));

  ZU_TRY(loaded, load_target(request.target, request.working_folder, request.builder_arguments, host));

  // References in input declarations resolve inside the workflow's home folder, found on first use.
  std::unique_ptr<HomeRefResolver> resolver;
  // A builder's root is already known. For a file the lookup is deferred, so a schema without
  // references reports input errors before a missing project. The lambda owns a copy of the path,
  // independent of later changes to `loaded`.
  if (builder) {
    resolver = std::make_unique<HomeRefResolver>(loaded.project.root);
  } else {
    resolver = std::make_unique<HomeRefResolver>([path = loaded.workflow.path]() -> Result<fs::path> {
      ZU_TRY(home, read_project_file(path));
      return home.root;
    });
  }
  ZU_TRY(input_schema, build_input_schema(JsonValue(loaded.workflow.document->inputs), resolver.get()));

  FlagValues flags;
  // For a builder the flags stay empty, since any given ones were refused at the top.
  if (!builder) {
    ZU_TRY(parsed, parse_argument_flags(input_schema, request.input_flags, request.target));
    flags = std::move(parsed);
  }
  std::vector<InputsFile> inputs_files;
  inputs_files.reserve(request.input_files.size());
  for (const std::string& text : request.input_files) {
    // An empty name would resolve to the working folder itself and be refused without a name.
    if (text.empty()) return fail(ErrorClass::Command, "--inputs needs a file name");
    // Joining keeps an absolute name as it is; the text as typed travels along beside the path.
    inputs_files.push_back(InputsFile{request.working_folder / fs::path(text), text});
  }
  ZU_TRY(inputs, bind_input_values(input_schema, inputs_files, flags, request.working_folder));

  ZU_TRY(home, home_project(loaded));
  if (!builder) loaded.workflow.label = project_relative_label(home.root, loaded.workflow.path);
  ZU_TRY(lock, read_project_lock(home.root));

  DefaultRouteMap routes = route_default_map(home);
  // The search project's routes go in second and overwrite: when both projects map one capability,
  // the search project's route wins.
  for (auto& [capability, route] : route_default_map(loaded.project)) routes.insert_or_assign(capability, route);
  NodeRegistry registry(home.root, home.sources, std::move(lock), std::move(routes));
  // `home` is still needed whole here and in the result, so the registry is given its root and
  // sources without moving them.
  ZU_TRY_VOID(open_home(host, home));

  std::vector<RouteTableFile> route_files;
  route_files.reserve(request.route_files.size());
  for (const std::string& text : request.route_files) {
    if (text.empty()) return fail(ErrorClass::Command, "--routes needs a file name");
    route_files.push_back(RouteTableFile{request.working_folder / fs::path(text), quote_if_needed(text)});
  }
  ZU_TRY(route_tables, read_project_route_tables(loaded.project.root, loaded.project.route_tables,
                                                 request.builtin_routes, route_files));

  fs::path takes_folder;
  // A builder names its own folder. A workflow at home in the search project keeps its takes
  // beside its file, while one borrowed from another project uses the search project's root,
  // leaving the other project's folder alone.
  if (loaded.takes_folder)
    takes_folder = *loaded.takes_folder;
  else if (path_eq(home.root, loaded.project.root))
    takes_folder = loaded.workflow.path.parent_path();
  else
    takes_folder = loaded.project.root;
  fs::path takes_path = takes_file_path(takes_folder, loaded.workflow.document->id);
  // Named by its folder and its own name: a link in its place is refused under the name it stands at.
  std::string takes_label = posix_path_text(takes_path.filename());
  // With takes in "flows" below the root, the label reads "flows/" plus the file name; at the root
  // or outside it, the bare name stands.
  if (auto folder = project_relative_text(loaded.project.root, takes_folder); folder && !folder->empty() && *folder != ".")
    takes_label = *folder + "/" + takes_label;
  ZU_TRY(takes, read_takes(takes_path, takes_label));

  // Request values are copied because the request is const; the loaded parts are moved, so nothing
  // may read them after this.
  return LoadedPlan{std::move(loaded.project),
                    std::move(home),
                    request.max_usd,
                    request.working_folder,
                    std::move(inputs),
                    std::move(route_tables),
                    std::move(takes),
                    std::move(takes_path),
                    std::move(registry),
                    JsonObject{},
                    std::move(input_schema),
                    std::make_shared<const LoadedWorkflow>(std::move(loaded.workflow))};
}

}  // namespace zu::core
