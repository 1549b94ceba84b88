#pragma once
// `nodes`: the node types the program carries, one line each, or one type's ports, settings, first
// line of description and the routes that serve its capability.

#include <functional>
#include <string>
#include <vector>

#include "cli/cli/dispatch.hpp"
#include "core/builtins/catalog.hpp"
#include "core/routes/route_table.hpp"

namespace zu::cli {

// The lines of the listing for `type` (all types when none); `routes` is asked once, on the first type
// with a capability, and its failure ends the listing after the lines already handed to `emit`.
core::Result<void> list_node_types(const std::vector<core::BuiltinType>& catalog, const std::optional<std::string>& type,
                                   const std::function<core::Result<core::RouteTable>()>& routes,
                                   const std::function<void(std::string_view)>& emit);

VerbResult nodes_verb(NodesArgs args);

}  // namespace zu::cli
