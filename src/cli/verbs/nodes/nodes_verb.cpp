/*
 * Lists the built-in node types, and pins a project's node types in its lock file. The listing
 * sorts the catalog and hands finished lines to a callback, asking for the route table only when a
 * detailed type needs it. The locking verb resolves the place, lets the lock pass decide, stores
 * any lock it returns, and then prints the lines.
 */
#include "cli/verbs/nodes/nodes_verb.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/print/display_text.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/nodes/lock_file_store.hpp"
#include "cli/verbs/verb_support.hpp"
#include "core/builtins/builtin_routes.hpp"
#include "core/builtins/engine_bodies.hpp"
#include "core/project/lock_file.hpp"
#include "core/project/project_file.hpp"
#include "core/registry/lock_pass.hpp"
#include "core/routes/project_routes.hpp"
#include "core/spec/port_type.hpp"
#include "runtime/host/node_host_runtime.hpp"

namespace zu::cli {

namespace {

// "judge", "paid" (a capability or a declared call) or "free"; ", no implementation" after it for a type
// nothing runs, which a plan refuses.
std::string node_type_mark(const core::BuiltinType& type) {
  const core::NodeSpec& spec = type.spec;
  // The judge mark wins: a judge type that also has a capability is shown as "judge", not "paid".
  std::string mark = spec.judge ? "judge" : spec.capability || !spec.calls.empty() ? "paid" : "free";
  if (core::lacks_implementation(type.body, type.name)) mark += ", no implementation";
  return mark;
}

// "  Joins two texts \r\nMore" gives "Joins two texts". A description that starts with a newline
// gives an empty text, for which the caller prints no line.
std::string first_description_line(const std::string& description) {
  std::string_view line(description);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  return std::string(line);
}

// Builds the table for the project at the working directory, with the built-in routes passed in as
// its base; a fault in the built-in table is reported under the Routes class.
core::Result<core::RouteTable> planning_route_table() {
  ZU_TRY(cwd, working_directory());
  ZU_TRY(project, core::read_project_file(cwd));
  auto builtin = core::builtin_route_table();
  if (!builtin) return core::fail(core::ErrorClass::Routes, builtin.error());
  return core::read_project_route_tables(project.root, project.route_tables, *builtin, {});
}

}  // namespace

core::Result<void> list_node_types(const std::vector<core::BuiltinType>& catalog, const std::optional<std::string>& type,
                                   const std::function<core::Result<core::RouteTable>()>& routes,
                                   const std::function<void(std::string_view)>& emit) {
  // Pointers are sorted so that the catalog itself keeps its order.
  std::vector<const core::BuiltinType*> sorted;
  sorted.reserve(catalog.size());
  for (const auto& t : catalog) sorted.push_back(&t);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) {
    return a->name != b->name ? a->name < b->name : a->major < b->major;
  });
  // Filled at the first need and reused for later matches. A plain listing therefore does not call
  // `routes`, and works even where the project file cannot be read.
  std::optional<core::RouteTable> table;
  for (const auto* t : sorted) {
    // The filter accepts the full `uses` text or the bare name; a bare name selects each major
    // version of that type.
    if (type && *type != t->uses && *type != t->name) continue;
    const auto& spec = t->spec;
    // The first column is padded to 34 characters; a longer name is not cut and pushes the mark to
    // the right.
    emit(fmt::format("{:<34} {}", t->uses, node_type_mark(*t)));
    if (!type) continue;
    for (const auto& [name, port] : spec.inputs) emit(fmt::format("  input   {}: {}", name, core::format_port_type(port)));
    for (const auto& [name, schema] : spec.params) emit(fmt::format("  setting {}: {}", name, display_json(schema)));
    for (const auto& [name, port] : spec.outputs) emit(fmt::format("  output  {}: {}", name, core::format_port_type(port)));
    if (spec.description) {
      const std::string about = first_description_line(*spec.description);
      if (!about.empty()) emit(fmt::format("  about   {}", about));
    }
    if (spec.capability) {
      if (!table) {
        // A failure here ends the listing after earlier lines have already been emitted.
        ZU_TRY(built, routes());
        table = std::move(built);
      }
      const auto texts = core::routes_for_capability(*table, *spec.capability);
      emit(fmt::format("  routes  {}", texts.empty() ? std::string("none installed") : fmt::format("{}", fmt::join(texts, ", "))));
    }
  }
  return {};
}

// The route builder is passed uncalled, so the listing decides whether the project is read at all.
VerbResult nodes_verb(NodesArgs args) {
  ZU_TRY_VOID(list_node_types(core::builtin_catalog(), args.type_, planning_route_table,
                              [](std::string_view line) { print_line(line); }));
  return 0;
}

namespace fs = std::filesystem;

VerbResult lock_verb(LockArgs args) {
  ZU_TRY(here, working_directory());
  fs::path place = here;
  if (args.where) {
    place = here / *args.where;
    // A place that is not there fails here, before any project is looked for.
    std::error_code failure;
    (void)fs::status(place, failure);
    // The message shows the place as the user typed it, passed through terminal_text because an
    // argument can carry escape sequences.
    if (failure) return std::unexpected(core::io_error_with_path(terminal_text(*args.where), failure));
  }
  ZU_TRY(project, core::read_project_file(place));

  // The host starts only when the place holds modules to describe.
  runtime::NodeHostRuntime host(project.root);
  const core::LockPlace where{place, terminal_text(display_path(place.lexically_normal(), here))};
  ZU_TRY(outcome, core::lock_pass(project, args.same, args.check, host, where));

  // Without a lock in the outcome the file is left alone. The text is built completely first, so
  // an error in producing it comes before any write.
  if (outcome.lock) {
    ZU_TRY(text, core::write_lock(*outcome.lock));
    ZU_TRY_VOID(store_lock_file(project.root, text));
  }
  for (const std::string& line : outcome.lines) print_line(line);
  // Problems affect only the exit code here; whether a lock was stored depended on `outcome.lock`
  // alone.
  return outcome.problems ? 1 : 0;
}

}  // namespace zu::cli
