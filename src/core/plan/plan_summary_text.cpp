/*
 * Lays a plan out as terminal text. plan_summary_text collects the lines in a fixed order, from
 * the header and phases through the cache count and estimate to the notes and refusals, and joins
 * them at the end. The price figures come from plan_phases and plan_price_total, and small helpers
 * word the phase lines and ranges.
 */
#include "core/plan/plan_summary_text.hpp"

#include <fmt/format.h>

#include "core/plan/plan_summary.hpp"

namespace zu::core {

namespace {

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

// Equal bounds collapse to one number: 3 and 3 give "3 provider calls", while 3 and 7 give a
// range.
std::string calls_text(const PhaseSummary& phase) {
  if (phase.calls_low == phase.calls_high) return fmt::format("{} provider calls", phase.calls_low);
  return fmt::format("{}\u2013{} provider calls", phase.calls_low, phase.calls_high);
}

std::string phase_line(const PhaseSummary& phase) {
  // A phase with pending repeats and no steps yet shows just its upper bound. An empty phase 1
  // with nothing pending takes the normal line below, with 0 steps.
  if (phase.steps == 0 && !phase.then.empty())
    return fmt::format("phase {}   {}   \u2264 {}   priced exactly when its list exists", phase.phase,
                       joined(phase.then), format_micros(phase.high));
  std::string line = fmt::format("phase {}   {} steps   {}   {}", phase.phase, phase.steps, calls_text(phase),
                                 usd_range_text(phase.low, phase.high));
  if (!phase.then.empty()) line += "   then: " + joined(phase.then);
  return line;
}

}  // namespace

std::string usd_range_text(Usd low, Usd high) {
  if (low == high) return format_micros(low);
  return format_micros(low) + " \u2013 " + format_micros(high);
}

std::string plan_summary_text(const ExpandedGraph& graph, std::string_view workflow_id, const TakesMap& takes,
                              bool warn_ceiling) {
  const std::vector<PhaseSummary> phases = plan_phases(graph);
  std::vector<std::string> lines;
  lines.reserve(phases.size() + 4 + graph.problems.size());
  lines.push_back(fmt::format("{}  \u00b7  {} phase{}", workflow_id, phases.size(),
                              phases.size() == 1 ? "" : "s"));
  for (const PhaseSummary& phase : phases) lines.push_back(phase_line(phase));

  std::size_t known = 0;
  // Known steps have an identity and are not absent, so instances still without an identity stay
  // out of the second number.
  for (const auto& [id, instance] : graph.instances)
    if (instance.identity && instance.state != InstanceState::Absent) ++known;
  lines.push_back(fmt::format("cached    {} of {} known steps", graph.cached.size(), known));

  const PriceTotal total = plan_price_total(graph);
  std::string estimate = "estimate  " + usd_range_text(total.low, total.high);
  if (graph.ceiling) {
    estimate += "   ceiling " + format_micros(*graph.ceiling);
    // The test is strict: a ceiling of $2 with a worst case of $2 gives no warning.
    if (warn_ceiling && *graph.ceiling < total.high)
      estimate += "   \u26a0 the worst case exceeds the ceiling; the run stops before crossing it";
  }
  lines.push_back(std::move(estimate));

  for (const std::string& note : stale_takes_notes(graph, takes, workflow_id))
    lines.push_back("note      " + note);
  for (const Problem& problem : graph.problems)
    lines.push_back("refused   " + problem.where + ": " + problem.message);

  std::string text;
  for (const std::string& line : lines) {
    // The line feed goes before each later line, so the joining adds none at the end.
    if (!text.empty()) text.push_back('\n');
    text += line;
  }
  return text;
}

}  // namespace zu::core
