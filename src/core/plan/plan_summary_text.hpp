#pragma once
// The plan's terminal summary: a header, one line per phase, the cache count, the estimate against
// the ceiling, the notes and the refusals. What `plan` prints without --json and `run` prints when it
// refuses a plan.

#include <string>
#include <string_view>

#include "core/expand/graph.hpp"
#include "core/loading/plan_loading.hpp"
#include "core/money/money.hpp"

namespace zu::core {

// One amount, "$0.09"; a range of two, "$0.09 – $0.70".
std::string usd_range_text(Usd low, Usd high);

// Lines joined by line feeds, without a final one. With `warn_ceiling` a worst case above the ceiling
// adds its warning to the estimate line. The plan lends its workflow's id and its takes file.
std::string plan_summary_text(const ExpandedGraph& graph, std::string_view workflow_id, const TakesMap& takes,
                              bool warn_ceiling);
inline std::string plan_summary_text(const ExpandedGraph& graph, const LoadedPlan& plan, bool warn_ceiling) {
  return plan_summary_text(graph, plan.workflow->document->id, plan.takes, warn_ceiling);
}
inline std::string plan_summary_text_all(const ExpandedGraph& graph, const LoadedPlan& plan) {
  return plan_summary_text(graph, plan, true);
}

}  // namespace zu::core
