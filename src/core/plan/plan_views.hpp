#pragma once
// The identity and price views the planning verbs print beside the plan document: which step identity
// each instance that will or did run has, and the plan's price by phase with its estimate. Pure reads.

#include "core/expand/graph.hpp"
#include "core/json/json.hpp"

namespace zu::core {

// Instance id to its identity text, or null while it has none; absent, blocked and failed instances
// are left out. In instance order.
JsonValue identity_view(const ExpandedGraph& graph);
// {phases: [{phase, steps, calls, low_usd, high_usd, then}], estimate: {low_usd, high_usd, ceiling_usd}}.
JsonValue price_view(const ExpandedGraph& graph);

}  // namespace zu::core
