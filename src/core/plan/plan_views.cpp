/*
 * Builds two small JSON views by reading the graph: identities by instance, and prices by phase
 * with the total. The price view takes its figures from plan_phases and plan_price_total and
 * converts money with the plan document's helpers, so it shows the same estimate as that document.
 */
#include "core/plan/plan_views.hpp"

#include "core/plan/plan_document.hpp"
#include "core/plan/plan_summary.hpp"

namespace zu::core {

JsonValue identity_view(const ExpandedGraph& graph) {
  JsonObject out;
  for (const auto& [id, instance] : graph.instances) {
    // Skipped instances are missing from the view, while a kept one without an identity maps to
    // null, so the two cases stay distinct.
    if (instance.state == InstanceState::Absent || instance.state == InstanceState::Blocked ||
        instance.state == InstanceState::Failed) {
      continue;
    }
    out.insert_or_assign(id, instance.identity ? JsonValue(*instance.identity) : JsonValue(nullptr));
  }
  return out;
}

JsonValue price_view(const ExpandedGraph& graph) {
  const std::vector<PhaseSummary> summaries = plan_phases(graph);
  const PriceTotal total = plan_price_total(graph);
  JsonList phases;
  phases.reserve(summaries.size());
  for (const PhaseSummary& summary : summaries) {
    JsonList then;
    then.reserve(summary.then.size());
    for (const std::string& text : summary.then) then.emplace_back(text);
    JsonObject phase;
    phase.insert_or_assign("phase", summary.phase);
    phase.insert_or_assign("steps", summary.steps);
    // A pair, low then high, so 3 to 7 calls is [3, 7]; both are written even when equal.
    phase.insert_or_assign("calls", JsonList{JsonValue(summary.calls_low), JsonValue(summary.calls_high)});
    phase.insert_or_assign("low_usd", usd_json_number(summary.low));
    phase.insert_or_assign("high_usd", usd_json_number(summary.high));
    phase.insert_or_assign("then", std::move(then));
    phases.emplace_back(std::move(phase));
  }
  JsonObject estimate;
  estimate.insert_or_assign("low_usd", usd_json_number(total.low));
  estimate.insert_or_assign("high_usd", usd_json_number(total.high));
  estimate.insert_or_assign("ceiling_usd", optional_usd_json(graph.ceiling));
  JsonObject out;
  out.insert_or_assign("phases", std::move(phases));
  out.insert_or_assign("estimate", std::move(estimate));
  return out;
}

}  // namespace zu::core
