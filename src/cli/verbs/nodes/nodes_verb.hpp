#pragma once
// `nodes`: the node types the program carries, one line each, or one type's ports, settings, first
// line of description and the routes that serve its capability; and `lock`, which pins the project's
// own versioned types.

#include <functional>
#include <string>
#include <vector>

#include "cli/cli/args.hpp"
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

// The `lock` verb: pins the versioned node types found in a folder or file of the project to the
// digests of their sources in vo.rude, or with --check only says what is changed or unlocked: 1 when
// a type changed under an unchanged version (or, checking, is unlocked), else 0. Without
// --check vo.rude is written before anything is printed; a failed write prints nothing.
VerbResult lock_verb(LockArgs args);

}  // namespace zu::cli
