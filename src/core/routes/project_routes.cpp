/*
 * Builds one route table by merging table files, in the order given, onto a starting table; a file
 * that cannot be read fails the whole call.
 */
#include "core/routes/project_routes.hpp"

#include "core/routes/route_reader.hpp"

namespace zu::core {

Result<RouteTable> read_project_route_tables(const std::filesystem::path& project_root,
                                             std::span<const std::string> route_tables, const RouteTable& base,
                                             std::span<const RouteTableFile> extra_files) {
  // Extra files displace the base but not the project's own tables: with one given, the merge
  // starts empty, takes the project's entries, then the extras.
  RouteTable table = extra_files.empty() ? base : RouteTable();
  for (const std::string& entry : route_tables) {
    ZU_TRY(more, read_route_table_file(project_root / entry, entry));
    merge_route_table(table, std::move(more));
  }
  for (const RouteTableFile& file : extra_files) {
    ZU_TRY(more, read_route_table_file(file.path, file.label));
    merge_route_table(table, std::move(more));
  }
  return table;
}

}  // namespace zu::core
