/*
 * Turns an expanded graph into two JSON values for printing. The identity view walks the instances
 * itself and filters them by state. The price view gets its figures from plan_phases and
 * plan_price_total and only lays them out, so the phase rows and the estimate come from two
 * separate calls on the same graph.
 */
#include "core/plan/planning_views.hpp"

#include "core/plan/plan_document.hpp"
#include "core/plan/plan_summary.hpp"

namespace zu::core {

JsonValue identity_view(const ExpandedGraph& graph) {
  JsonObject out;
  out.reserve(graph.instances.size());
  for (const auto& [id, instance] : graph.instances) {
    // The switch names each state and has no default, so a compiler that checks enum switches can
    // point here when a state is added. The continue applies to the loop, not the switch, and
    // skips the instance.
    switch (instance.state) {
      case InstanceState::Absent:
      case InstanceState::Blocked:
      case InstanceState::Failed:
        continue;
      case InstanceState::Planned:
      case InstanceState::Maybe:
      case InstanceState::Done:
        break;
    }
    // An instance without an identity still gets a key, with null, which sets it apart from one
    // that was filtered out.
    out.insert_or_assign(id, instance.identity ? JsonValue(*instance.identity) : JsonValue(nullptr));
  }
  return out;
}

JsonValue price_view(const ExpandedGraph& graph) {
  const std::vector<PhaseSummary> summaries = plan_phases(graph);
  const PriceTotal total = plan_price_total(graph);

  JsonList phases;
  phases.reserve(summaries.size());
  for (const PhaseSummary& s : summaries) {
    JsonList then;
    then.reserve(s.then.size());
    for (const std::string& text : s.then) then.emplace_back(text);
    JsonObject phase;
    phase.insert_or_assign("phase", s.phase);
    phase.insert_or_assign("steps", s.steps);
    phase.insert_or_assign("calls", JsonList{JsonValue(s.calls_low), JsonValue(s.calls_high)});
    phase.insert_or_assign("low_usd", usd_json_number(s.low));
    phase.insert_or_assign("high_usd", usd_json_number(s.high));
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
