#include "runtime/budget/phase_planning.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

namespace zu::runtime {

using core::Usd;

core::JsonObject phase_planned_fields(const PhasePlanned& record) {
  core::JsonObject fields;
  fields.insert({"phase", core::JsonValue(record.phase)});
  fields.insert({"steps", core::JsonValue(record.steps)});
  fields.insert({"high_usd", core::micros_to_value(record.high)});
  return fields;
}

PhaseEvents plan_phase_events(PhaseMemo& memo, const SchedulePlan& plan, const ScheduleResults& results,
                              Usd charged_total, Usd held_total, std::optional<Usd> approval,
                              const CommittedLookup& committed_by) {
  const ScheduleIndex index = index_schedule(plan);
  const auto produced = produced_identities(index, results);

  // The open instances without a result, in plan order, each with whether it is priced: an identity
  // already produced is answered from the store, and one identity is priced once per phase.
  std::vector<std::pair<const ScheduledInstance*, bool>> waiting;
  std::set<std::uint32_t> phases;
  std::set<std::pair<std::uint32_t, std::string_view>> priced_identities;
  for (const auto& instance : plan.instances) {
    if (!instance.is_open() || results.contains(instance.id)) continue;
    bool priced = true;
    if (instance.identity) {
      if (produced.contains(*instance.identity))
        priced = false;
      else
        priced = priced_identities.emplace(instance.phase, *instance.identity).second;
    }
    waiting.emplace_back(&instance, priced);
    if (!memo.passed.contains(instance.phase)) phases.insert(instance.phase);
  }

  const Usd spent = charged_total + held_total;
  PhaseEvents out;
  for (std::uint32_t phase : phases) {
    std::uint64_t steps = 0;
    Usd high;
    bool unknown = false;
    for (const auto& [instance, priced] : waiting) {
      if (instance->phase != phase) continue;
      // A member waiting on a value nothing in the plan makes yet cannot be priced on this pass.
      if (instance->bindings_pending && instance->binding_reads.empty()) {
        unknown = true;
        break;
      }
      ++steps;
      if (priced) high += instance->high;
    }
    if (unknown) continue;
    for (const auto& repeat : plan.pending)
      if (repeat.phase == phase) high += repeat.high_usd * static_cast<std::int64_t>(repeat.max);

    PhaseAnnounced now{steps, high};
    auto seen = memo.announced.find(phase);
    if (seen == memo.announced.end() || seen->second != now) {
      memo.announced[phase] = now;
      out.records.push_back({phase, steps, high});
    }
    // Besides what is spent and held, what earlier phases may still hold: the high of each of their
    // paid steps not yet settled, less what it holds already, and their pending repeats whole. Steps
    // that settled count at what they spent, so whichever step finishes first the phase meets the
    // same sum once nothing of it runs.
    Usd unheld;
    if (approval && phase >= 2 && high > Usd{0}) {
      for (const auto& [instance, priced] : waiting) {
        if (instance->phase >= phase || !priced) continue;
        const Usd committed = committed_by ? committed_by(instance->id) : Usd{0};
        if (instance->high > committed) unheld += instance->high - committed;
      }
      for (const auto& repeat : plan.pending)
        if (repeat.phase < phase) unheld += repeat.high_usd * static_cast<std::int64_t>(repeat.max);
    }
    // A phase that costs nothing takes the run past no approval.
    if (approval && phase >= 2 && high > Usd{0} && spent + unheld + high > *approval) {
      std::string counted;
      if (spent > Usd{0}) counted = core::format_micros(spent) + " spent and held";
      if (unheld > Usd{0})
        counted += (counted.empty() ? "" : " and ") + core::format_micros(unheld) + " that earlier phases may still hold";
      out.refusal = fmt::format(
          "phase {} may cost up to {}, which takes the run past --yes-up-to {}{}; approve it with a higher --yes-up-to",
          phase, core::format_micros(high), core::usd_display(*approval), counted.empty() ? "" : " with " + counted);
      return out;
    }
    memo.passed.insert(phase);
  }
  return out;
}

}  // namespace zu::runtime
