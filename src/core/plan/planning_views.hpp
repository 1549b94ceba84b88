#pragma once
// The two small documents the planning verbs print beside the plan document: each instance's identity,
// and the price by phase with the estimate. Pure reads of the graph, in print order; never stored.

#include "core/expand/graph.hpp"
#include "core/json/json.hpp"

namespace zu::core {

// Instance id to identity text, or null while a with-value is pending; absent, blocked and failed
// instances are left out.
JsonValue identity_view(const ExpandedGraph& graph);
// {phases: [{phase, steps, calls: [low, high], low_usd, high_usd, then}], estimate: {low_usd, high_usd,
// ceiling_usd}}.
JsonValue price_view(const ExpandedGraph& graph);

}  // namespace zu::core
