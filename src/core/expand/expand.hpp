#pragma once
// Expansion: one loaded workflow, its bound inputs and the project into the expanded graph. Synchronous,
// single-threaded and free of spending: what only a run can produce stays pending.

#include <optional>
#include <span>

#include "core/error/error_record.hpp"
#include "core/expand/graph.hpp"
#include "core/project/takes_file.hpp"
#include "core/registry/node_registry.hpp"
#include "core/expand/type_lookup.hpp"
#include "core/project/project_file.hpp"
#include "core/project/workflow_document.hpp"
#include "core/routes/route_serving.hpp"
#include "core/routes/route_table.hpp"
#include "core/value/value.hpp"

namespace zu::core {

// Borrowed for one call; the caller owns everything and keeps it alive until the call returns.
struct ExpansionInputs {
  const LoadedWorkflow* workflow = nullptr;  // its label, its document as loaded, the read document
  const ValueObject* inputs = nullptr;       // the bound inputs, in binding order
  const Project* project = nullptr;
  NodeTypeLookup* types = nullptr;           // the registry (and through it the node host)
  const RouteTable* routes = nullptr;        // the route table in force
  const TakesMap* takes = nullptr;           // the workflow's takes file
  const KnownResults* known_results = nullptr;
  const RouteServing* serving = nullptr;  // whether the program serves a route; unasked when null
};

// The expanded graph with the problems expansion recorded; ceiling, final problems and the cached set
// are the planning entry's. Fails only when the node registry fails outside a step's fault (a node
// host that cannot describe a module).
Result<ExpandedGraph> expand_workflow(const ExpansionInputs& inputs);

// Makes the graph planning expanded into the one expansion would make with `results`, when the
// results of `added` (those new since it was expanded) settle nothing but their own planned
// instances: those become done, and what only planning sets (ceiling, problems, cached set) is
// cleared. False, the graph untouched, when they may change more (expansion read one of them, went
// through them all, judges takes, or the instance is not planned, or the result is a failure): only
// a new expansion can tell then.
bool settle_known_results(ExpandedGraph& graph, std::span<const std::string> added,
                          const KnownResults& results);

// The most steps entered inside one another.
inline constexpr std::size_t kChainLimit = 2000;

}  // namespace zu::core
