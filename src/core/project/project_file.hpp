#pragma once
// The project a path belongs to: the nearest folder at or above it that holds a `ve.veve`, read into a
// `Project`, or the default project rooted where the search started when there is none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/error/error_record.hpp"
#include "core/money/money.hpp"

namespace zu::core {

// One member of `routes`: the default route of a capability.
struct RouteDefault {
  std::string route;                       // <model>@<provider>
  std::optional<std::uint32_t> concurrency;  // 1 to 1024: calls of the route at once, over the table's own
  friend bool operator==(const RouteDefault&, const RouteDefault&) = default;
};

using RouteDefaults = tsl::ordered_map<std::string, RouteDefault>;
using DefaultRouteMap = tsl::ordered_map<std::string, std::string>;

struct Project {
  std::optional<Usd> budget;           // budget.max_usd
  std::string runs = "runs";           // relative to root, or absolute
  std::string cache = ".zu/cache";     // relative to root, or absolute
  RouteDefaults routes;                // capability to default route, in file order
  std::vector<std::string> route_tables;
  std::vector<std::string> view_origins;
  std::vector<std::string> sources;    // Python packages that count as project source
  std::string nodes = "nodes";         // the folder of the project's node modules
  std::vector<std::filesystem::path> workflows{"workflows"};  // as written
  std::filesystem::path root;          // the folder of ve.veve, or where the search started
  bool has_file = false;
};

// Every default of ve.veve, rooted nowhere yet.
Project default_project();

// Finds and reads the project that governs `path` (a folder or a file; it need not exist). Refusals
// are "ve.veve: <path>: <text>" (class Document) and the loader's own for a file that does not load.
Result<Project> read_project_file(const std::filesystem::path& path);

// root joined with runs and cache (an absolute text stands for itself).
std::filesystem::path project_runs_dir(const Project& project);
std::filesystem::path project_cache_dir(const Project& project);
// The routes with each default reduced to its route text, in the same order.
DefaultRouteMap route_default_map(const Project& project);

}  // namespace zu::core
