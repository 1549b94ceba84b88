#pragma once
// The plan digest: the name of a plan by what decides its results (the workflow documents, the bound
// inputs, the takes, the node type identities and the routes bound), a run keys its folder on it.

#include <optional>
#include <string>

#include "core/expand/graph.hpp"
#include "core/project/workflow_document.hpp"

namespace zu::core {

// The digest of the `zu-plan-v1` object; none when an input holds a value only a run produces.
std::optional<std::string> plan_digest(const ExpandedGraph& graph, const LoadedWorkflow& workflow,
                                       const ValueObject& inputs, const TakesMap& takes);

// The run driver's refusal when there is none.
inline constexpr std::string_view kNoPlanDigest =
    "the plan has no digest: an input holds a value only a run produces";

}  // namespace zu::core
