#pragma once
// The planning verbs `plan`, `expand`, `identity` and `price`: the plan of a workflow target made
// exactly as a run would make it, printed in one of four shapes. No step runs, nothing is paid. And
// `schema`, which plans nothing.

#include <optional>
#include <string>
#include <vector>

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"
#include "core/expand/graph.hpp"
#include "core/json/json.hpp"
#include "core/loading/plan_loading.hpp"

namespace zu::cli {

// The mode of each verb, in the order of the command tree.
enum class PlanningMode : int { Plan = 0, Expand = 1, Identity = 2, Price = 3 };

struct InspectedPlan {
  core::ExpandedGraph graph;
  core::LoadedPlan plan;
};

// inspect_with_engine, then plan_view_document.
core::Result<core::JsonValue> plan_for_view(const PlanArgs& args);

// 0, or 1 for problems (`plan` only under --check) and for --expect-cached with work left.
VerbResult planning_verb(int mode, PlanArgs args);

// `schema`: the JSON Schema a workflow's inputs compile to, printed as one document. It binds no
// input, plans nothing and spends nothing.
VerbResult schema_verb(SchemaArgs args);

}  // namespace zu::cli
