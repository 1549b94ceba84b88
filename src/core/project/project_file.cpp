/*
 * Finds the project that governs a path and reads its settings into a Project. read_project_file
 * climbs from the starting folder to the nearest ve.veve, loads it, runs the header, nodes-folder
 * and schema checks in turn, and then read_members lays the file's members over the defaults. The
 * first refusal ends the read, so a caller gets a complete Project or an error. Without a ve.veve
 * the result is the defaults rooted at the starting folder.
 */
#include "core/project/project_file.hpp"

#include <cmath>
#include <system_error>

#include "core/documents/document_kind.hpp"
#include "core/documents/document_validation.hpp"
#include "core/project/field_readers.hpp"
#include "core/util/path_normalization.hpp"
#include "core/yaml/loader.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLabel = "ve.veve";

// The error_code overload makes a path whose status cannot be read count as no regular file
// instead of throwing.
bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The folder holding the ve.veve that governs `start`, or none.
std::optional<fs::path> find_project_folder(fs::path folder) {
  // Each folder is tested before the stop condition, so the filesystem root gets its turn too.
  // From /a/b the climb is /a/b, /a, /. The stop is needed because the parent of the root is the
  // root itself.
  for (;;) {
    if (names_regular_file(folder / "ve.veve")) return folder;
    if (!folder.has_relative_path()) return std::nullopt;
    folder = folder.parent_path();
  }
}

// Callers move the current default in as the fallback and assign the result back, so an absent or
// null member keeps its default.
Result<std::string> read_text_member(const JsonValue& doc, const char* key, std::string fallback) {
  ZU_TRY(text, read_optional_text(kLabel, doc.find(key), key));
  return text ? std::move(*text) : std::move(fallback);
}

// A route default may be a bare text, which sets no concurrency, or a mapping that must name its
// route and may add a concurrency.
Result<RouteDefault> read_route_default(const JsonValue& value, const FieldPath& path) {
  if (value.is_text()) return RouteDefault{value.as_text(), std::nullopt};
  if (!value.is_object()) return std::unexpected(field_error(kLabel, path, "a route default is a route or a mapping"));
  const JsonValue* route = value.find("route");
  if (!route || !route->is_text())
    return std::unexpected(field_error(kLabel, path, "a route default names its route"));
  RouteDefault out{route->as_text(), std::nullopt};
  const JsonValue* concurrency = value.find("concurrency");
  if (concurrency && !concurrency->is_null()) {
    if (!concurrency->is_number())
      return std::unexpected(field_error(kLabel, path.member("concurrency"), "expected a number"));
    const double n = concurrency->number_as_double();
    // Accepts whole numbers from 1 to 1024. NaN fails the first comparison, so the cast below gets
    // only values that fit.
    if (n != std::trunc(n) || n < 1 || n > 1024)
      return std::unexpected(field_error(kLabel, path.member("concurrency"), "out of range"));
    out.concurrency = static_cast<std::uint32_t>(n);
  }
  return out;
}

Result<void> check_nodes_folder(const JsonValue& doc) {
  const JsonValue* nodes = doc.find("nodes");
  // An absent or non-text value passes here and is left to the later steps.
  if (!nodes || !nodes->is_text()) return {};
  std::string_view rest = nodes->as_text();
  for (;;) {
    const std::size_t slash = rest.find('/');
    // Compares whole segments, so "a/../b" is refused while "..a" passes. On the last segment
    // slash is npos and substr takes all that remains.
    if (rest.substr(0, slash) == "..")
      return std::unexpected(field_error(kLabel, "nodes", "nodes is a folder inside the project"));
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

// Refuses a workflow folder that is the project root or one of its ancestors. The root is the
// first argument of path_starts_with, so with root /p the entry ".." is refused and "flows" is
// not. Two forms of the joined path are tested, and a hit on either one is enough.
Result<void> check_workflow_folders(const Project& project, const fs::path& folder) {
  const fs::path root = make_absolute(folder);
  for (const fs::path& w : project.workflows) {
    const fs::path joined = root / w;
    if (path_starts_with(root, normalize_lexically(joined)) || path_starts_with(root, make_absolute(joined)))
      return std::unexpected(field_error(
          kLabel, "workflows",
          w.native() + " is the project or holds it; list the folders under it that hold workflows"));
  }
  return {};
}

Result<Project> read_members(const JsonValue& doc, const fs::path& folder) {
  Project p = default_project();
  ZU_TRY(budget, read_budget(kLabel, doc.find("budget"), "budget"));
  p.budget = budget;

  if (const JsonValue* routes = doc.find("routes"); routes && routes->is_object()) {
    // Must be a named object that outlives the loop's member paths, which point back to it.
    const FieldPath routes_path("routes");
    p.routes.reserve(routes->as_object().size());
    for (const auto& [capability, value] : routes->as_object()) {
      ZU_TRY(route, read_route_default(value, routes_path.member(capability)));
      p.routes.insert_or_assign(capability, std::move(route));
    }
  }

  ZU_TRY(runs, read_text_member(doc, "runs", std::move(p.runs)));
  p.runs = std::move(runs);
  ZU_TRY(cache, read_text_member(doc, "cache", std::move(p.cache)));
  p.cache = std::move(cache);
  ZU_TRY(route_tables, read_text_list(kLabel, doc.find("route_tables"), "route_tables"));
  p.route_tables = std::move(route_tables);
  ZU_TRY(view_origins, read_text_list(kLabel, doc.find("view_origins"), "view_origins"));
  p.view_origins = std::move(view_origins);
  ZU_TRY(sources, read_text_list(kLabel, doc.find("sources"), "sources"));
  p.sources = std::move(sources);
  ZU_TRY(nodes, read_text_member(doc, "nodes", std::move(p.nodes)));
  p.nodes = std::move(nodes);

  const JsonValue* workflows = doc.find("workflows");
  // This guard keeps the default folders when the member is absent or null, where read_text_list
  // alone would return an empty list. An explicit empty list does replace the defaults.
  if (workflows && !workflows->is_null()) {
    ZU_TRY(folders, read_text_list(kLabel, workflows, "workflows"));
    p.workflows.assign(folders.begin(), folders.end());
  }

  // Runs after the assignment above, so it checks whichever list is in force, the defaults
  // included.
  ZU_TRY_VOID(check_workflow_folders(p, folder));
  p.root = folder;
  p.has_file = true;
  return p;
}

}  // namespace

Project default_project() { return Project{}; }

Result<Project> read_project_file(const fs::path& path) {
  fs::path start = make_absolute(path);
  // A file stands for the folder that holds it. A path that does not exist is kept as it is, and
  // the climb still goes through its parents.
  if (names_regular_file(start) && start.has_relative_path()) start = start.parent_path();

  auto folder = find_project_folder(start);
  if (!folder) {
    Project p = default_project();
    p.root = std::move(start);
    return p;
  }

  ZU_TRY(doc, read_yaml_file(*folder / "ve.veve", kLabel));
  ZU_TRY_VOID(check_document_header(DocumentKind::Project, doc, kLabel));
  // Runs ahead of the schema check, so its own message is the one reported when both would refuse.
  ZU_TRY_VOID(check_nodes_folder(doc));
  ZU_TRY_VOID(validate_document(DocumentKind::Project, doc, kLabel));
  return read_members(doc, *folder);
}

// Joining with / means an absolute runs value replaces the root: "/tmp/r" yields /tmp/r, while a
// relative one lands under the project. The cache folder below works the same way.
fs::path project_runs_dir(const Project& project) { return project.root / project.runs; }
fs::path project_cache_dir(const Project& project) { return project.root / project.cache; }

// Keeps only the route text for each capability; the concurrency is dropped.
DefaultRouteMap route_default_map(const Project& project) {
  DefaultRouteMap out;
  out.reserve(project.routes.size());
  for (const auto& [capability, d] : project.routes) out.insert_or_assign(capability, d.route);
  return out;
}

}  // namespace zu::core
