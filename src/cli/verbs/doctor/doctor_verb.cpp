/*
 * Prints the doctor report and turns it into an exit status. Without a target it reads the project
 * in the working directory and reports the program, Python, keys and routes. With a target it
 * loads that workflow too and walks its steps twice with StepWalk: needs counts the routes the
 * steps call for, and tools checks that what they use resolves and that declared tools are found.
 * keys_report has to run before the "uses" rows, since its registry and keys answer their
 * availability.
 */
#include "cli/verbs/doctor/doctor_verb.hpp"

#include <fmt/format.h>

#include <set>

#include "cli/cli/command_table.hpp"
#include "cli/engine/project_lookup.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/doctor/doctor_rows.hpp"
#include "cli/verbs/verb_support.hpp"
#include "core/builtins/builtin_routes.hpp"
#include "core/loading/plan_loading.hpp"
#include "core/project/lock_file.hpp"
#include "core/project/node_type_ref.hpp"
#include "core/registry/node_registry.hpp"
#include "core/routes/project_routes.hpp"
#include "core/util/path_normalization.hpp"
#include "core/util/path_text.hpp"
#include "runtime/host/node_host_runtime.hpp"
#include "runtime/step_attempt/tool_programs.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

namespace {

// Gives path relative to root, or none when it lies elsewhere or either one is not absolute. Whole
// components are compared, not characters: /p/env/bin/python under /p gives env/bin/python, while
// /p2/bin/python is not under /p.
std::optional<std::string> relative_under(const fs::path& path, const fs::path& root) {
  const fs::path p = core::normalize_lexically(path);
  const fs::path r = core::normalize_lexically(root);
  if (!p.is_absolute() || !r.is_absolute()) return std::nullopt;
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return std::nullopt;
  }
  fs::path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  return core::posix_path_text(rest);
}

// The capabilities a node type calls: its own, then the declared paid calls.
std::vector<std::string> capabilities_of(const core::NodeSpec& spec) {
  // The number of capabilities decides in StepWalk::needs whether a step's own route applies, so a
  // paid call that repeats the type's own capability must not be added twice.
  std::vector<std::string> out;
  if (spec.capability) out.push_back(*spec.capability);
  for (const auto& [capability, count] : spec.calls)
    if (std::find(out.begin(), out.end(), capability) == out.end()) out.push_back(capability);
  return out;
}

// Steps in declaration order, nested groups and used workflows included (a workflow already on the
// path is not entered again).
class StepWalk {
 public:
  StepWalk(core::NodeRegistry& registry, core::NodeHostOps& host) : registry_(registry), host_(host) {}

  void needs(const core::StepMap& steps, RouteNeeds& out, std::vector<const core::LoadedWorkflow*>& path) {
    for (const auto& [name, step] : steps) {
      if (step->steps) needs(*step->steps, out, path);
      if (!step->uses) continue;
      auto resolved = registry_.resolve_uses(*step->uses, host_);
      if (auto* type = std::get_if<std::shared_ptr<const core::NodeType>>(&resolved)) {
        const auto capabilities = capabilities_of(*(*type)->spec);
        for (const auto& capability : capabilities) {
          std::optional<std::string> route;
          // A step has one route field, which can be matched to a capability only when the type
          // calls exactly one. With two or more, each takes the registry's default, and a
          // capability without a default is counted under no route.
          if (capabilities.size() == 1 && step->route) {
            route = *step->route;
          } else if (auto d = registry_.route_for_capability(capability)) {
            route = std::string(*d);
          }
          ++out[{capability, route}];
        }
      } else if (auto* workflow = std::get_if<std::shared_ptr<const core::LoadedWorkflow>>(&resolved)) {
        const core::LoadedWorkflow* w = workflow->get();
        // Only workflows on the current path are skipped, which stops a cycle from recursing
        // forever. A workflow used by two separate steps is walked both times, so its needs count
        // twice.
        if (std::find(path.begin(), path.end(), w) != path.end() || !w->document || !w->document->steps) continue;
        path.push_back(w);
        needs(*w->document->steps, out, path);
        path.pop_back();
      }
    }
  }

  // Rows of `missing` and `tool`; the count of what is missing. A failure of the host ends the walk.
  core::Result<void> tools(const core::StepMap& steps, const core::EnvironmentSource& environment,
                           std::vector<std::string>& rows, std::size_t& missing) {
    for (const auto& [name, step] : steps) {
      if (step->steps) ZU_TRY_VOID(tools(*step->steps, environment, rows, missing));
      if (!step->uses) continue;
      const std::string& uses = *step->uses;
      if (auto ref = core::parse_uses_ref(uses); ref && std::holds_alternative<core::BuiltinRef>(*ref)) continue;
      // Each distinct uses text is resolved and reported once, however many steps or groups repeat
      // it; seen_ lasts as long as the walk object.
      if (!seen_.insert(uses).second) continue;
      auto resolved = registry_.resolve_uses(uses, host_);
      if (auto* refused = std::get_if<core::UsesRefused>(&resolved)) {
        rows.push_back(format_label_row("missing", uses + ": " + refused->message));
        ++missing;
      } else if (auto* error = std::get_if<core::ErrorRecord>(&resolved)) {
        // A Host error is returned instead of becoming a row, and ZU_TRY_VOID passes it up through
        // enclosing groups; other errors count as one missing item and the walk goes on.
        if (error->error_class == core::ErrorClass::Host) return std::unexpected(*error);
        rows.push_back(format_label_row("missing", uses + ": " + error->message));
        ++missing;
      } else if (auto* type = std::get_if<std::shared_ptr<const core::NodeType>>(&resolved)) {
        if (!std::holds_alternative<core::ProjectOrigin>((*type)->origin)) continue;
        for (const auto& requirement : (*type)->spec->tools) {
          const std::string tool = runtime::tool_requirement_name(requirement);
          auto program = runtime::find_tool_program(tool, environment);
          if (!program) ++missing;
          rows.push_back(format_label_row("tool", fmt::format("{:<12} {}", tool, program ? program->native() : "NOT FOUND")));
        }
      }
    }
    return {};
  }

 private:
  core::NodeRegistry& registry_;
  core::NodeHostOps& host_;
  std::set<std::string> seen_;
};

// The `python` row for the project, from the first interpreter candidate.
std::string doctor_python_check(const core::Project& project, const fs::path& working_directory,
                                const core::EnvironmentSource& environment) {
  const fs::path python = runtime::python_candidates(project.root, std::nullopt, environment);
  std::string shown = python.native();
  if (auto under = relative_under(python, project.root)) {
    shown = *under;
  } else if (auto under_cwd = relative_under(python, working_directory)) {
    shown = *under_cwd;
  }
  runtime::NodeHostRuntime host(project.root);
  std::optional<runtime::PythonProbe> probe;
  // The probe is asked only of an opened project. If opening fails, probe stays empty and the row
  // reads NOT FOUND.
  if (host.open_project(project.root, project.sources)) probe = host.check_interpreter();
  // The callback borrows the local host, which works because python_row_value calls it before
  // returning. Either kind of describe error is reduced to its text.
  return python_row_value(shown, probe, [&]() -> std::expected<std::string, std::string> {
    auto described = host.describe(runtime::DescribeParams{});
    if (!described) {
      const auto& error = described.error();
      if (const auto* text = std::get_if<std::string>(&error)) return std::unexpected(*text);
      return std::unexpected(std::get<runtime::RpcError>(error).message);
    }
    const auto& description = host.host_description();
    return description ? description->host.sdk_version : std::string();
  });
}

}  // namespace

std::string python_row_value(const std::string& interpreter_shown, const std::optional<runtime::PythonProbe>& probe,
                             const std::function<std::expected<std::string, std::string>()>& host_version) {
  // host_version is called last, only once a Python of at least 3.11 with velto was found. By the
  // version test 3.10.9 is too old, 3.11.0 passes, and 4.0 passes because the minor number counts
  // only under major 3.
  std::string status;
  const auto* found = probe ? std::get_if<runtime::PythonFound>(&*probe) : nullptr;
  if (!found) {
    status = "NOT FOUND";
  } else if (found->major < 3 || (found->major == 3 && found->minor < 11)) {
    status = fmt::format("too old ({}.{}.{}; ZU needs 3.11+)", found->major, found->minor, found->patch);
  } else if (!found->velto_found) {
    status = "no velto";
  } else if (auto version = host_version(); !version) {
    status = "cannot start: " + version.error();
  } else {
    status = version->empty() ? std::string("NOT FOUND") : fmt::format("(velto {})", *version);
  }
  return interpreter_shown + " " + status;
}

VerbResult doctor_verb(DoctorArgs args, const core::EnvironmentSource& environment) {
  ZU_TRY(cwd, working_directory());
  print_line(format_label_row("engine", fmt::format("zezuv-ud {}", kProgramVersion)));
  if (!args.target) {
    ZU_TRY(project, core::read_project_file(cwd));
    print_line(format_label_row("python", doctor_python_check(project, cwd, environment)));
    ZU_TRY(report, keys_report(project, environment));
    for (const auto& row : report.rows) print_line(row);
    // A missing key or an unservable route is shown in the rows but leaves the status at 0; only a
    // keys problem makes it 1.
    return report.problem ? 1 : 0;
  }
  const std::string& target = *args.target;
  auto host = open_project_for_target(target, cwd);
  ZU_TRY(loaded, core::load_project_workflows(target, cwd, {}, *host));
  core::Project project = std::move(loaded.first);
  const std::shared_ptr<const core::LoadedWorkflow> workflow = std::move(loaded.second);
  // For a target that is not a Python one, the project is read again starting from the workflow's
  // own path. This must come before project is used for the Python row, the keys, the lock and the
  // route tables.
  if (!core::parse_python_target(target)) {
    ZU_TRY(reread, core::read_project_file(workflow->path));
    project = std::move(reread);
  }
  print_line(format_label_row("python", doctor_python_check(project, cwd, environment)));
  ZU_TRY(report, keys_report(project, environment));
  ZU_TRY(lock, core::read_project_lock(project.root));
  core::NodeRegistry registry(project.root, project.sources, std::move(lock), core::route_default_map(project));
  auto builtin = core::builtin_route_table();
  if (!builtin) return core::fail(core::ErrorClass::Routes, builtin.error());
  ZU_TRY(table, core::read_project_route_tables(project.root, project.route_tables, *builtin, {}));

  StepWalk walk(registry, *host);
  RouteNeeds needs;
  std::vector<const core::LoadedWorkflow*> path{workflow.get()};
  if (workflow->document && workflow->document->steps) walk.needs(*workflow->document->steps, needs, path);
  const auto available = [&](const core::Route& route) {
    return route_row_availability(report, route, environment);
  };
  const RouteNeedRows need_rows = route_needs(needs, table, available);
  for (const auto& row : need_rows.rows) print_line(row);
  for (const auto& row : report.rows) print_line(row);
  std::vector<std::string> tool_rows;
  std::size_t missing = 0;
  // Tool rows are collected first and printed after the walk, so a Host error ends the verb with
  // none of them shown, though the rows above are already out.
  if (workflow->document && workflow->document->steps)
    ZU_TRY_VOID(walk.tools(*workflow->document->steps, environment, tool_rows, missing));
  for (const auto& row : tool_rows) print_line(row);
  // The conditional takes the whole || expression: a keys problem, one missing tool or unresolved
  // uses, or one unmet route need is enough for 1.
  return report.problem || missing > 0 || need_rows.missing ? 1 : 0;
}

}  // namespace zu::cli
