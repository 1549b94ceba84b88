#pragma once
// The route table of a plan: the built-in table (left out when any extra file is given), then the
// project's tables in their listed order, then the extra (--routes) files in the order given; a later
// entry for the same capability and route replaces an earlier one where it stands.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/routes/route_table.hpp"

namespace zu::core {

struct RouteTableFile {
  std::filesystem::path path;
  std::string label;  // how messages name the file
};

// `route_tables` are the project file's entries as written, relative to `project_root` unless
// absolute; each is labelled as written. The first file that fails ends the work.
Result<RouteTable> read_project_route_tables(const std::filesystem::path& project_root,
                                             std::span<const std::string> route_tables, const RouteTable& base,
                                             std::span<const RouteTableFile> extra_files);

}  // namespace zu::core
