/*
 * Prices a plan, summarises it by phase, and finds takes entries whose path no instance has.
 * plan_price_total and plan_phases walk the instances under one counting rule: the state
 * predicates decide which bound an instance adds to, cached ones add no cost, and SeenPairs drops
 * repeats of a phase and identity. Pending repeats then add their worst case to the high side. A
 * change to the rule must be made in both walks, or the phase figures stop adding up to the
 * estimate.
 */
#include "core/plan/plan_summary.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <tsl/ordered_set.h>

namespace zu::core {

namespace {

bool counts_low(InstanceState state) { return state == InstanceState::Planned; }
bool counts_high(InstanceState state) { return state == InstanceState::Planned || state == InstanceState::Maybe; }

// The counting rule's seen pairs: an instance with an identity counts once per (phase, identity).
// The pairs borrow the identities of the graph they count.
class SeenPairs {
 public:
  explicit SeenPairs(std::size_t instances) { seen_.reserve(instances); }
  // Records the pair as it answers, so ask once per instance and after the other tests. Without an
  // identity the answer is true each time, as there is nothing to match by.
  bool first(const Instance& instance) {
    if (!instance.identity) return true;
    return seen_.emplace(instance.phase, *instance.identity).second;
  }

 private:
  using Pair = std::pair<std::uint32_t, std::string_view>;
  struct PairHash {
    // Equality still compares the full identity, so a shared 16-character start costs time but
    // does not merge two pairs.
    std::size_t operator()(const Pair& pair) const noexcept {
      // Identities are digests in hex: their first characters spread as well as the whole text.
      return std::hash<std::string_view>{}(pair.second.substr(0, 16)) ^
             (std::size_t{pair.first} * 0x9e3779b97f4a7c15ULL);
    }
  };
  // Kept in one vector, not a node a pair: a plan of 10,000 instances made 40,000 nodes here.
  tsl::ordered_set<Pair, PairHash> seen_;
};

}  // namespace

PriceTotal plan_price_total(const ExpandedGraph& graph) {
  PriceTotal total;
  SeenPairs low_seen(graph.instances.size());
  // High needs its own set. If a maybe instance comes before a planned one with the same phase and
  // identity, the first counts high and the second must still count low; one shared set would drop
  // that low price.
  SeenPairs high_seen(graph.instances.size());
  for (const auto& [id, instance] : graph.instances) {
    if (graph.cached.contains(id)) continue;
    if (counts_low(instance.state) && low_seen.first(instance)) total.low += instance_low_usd(instance);
    if (counts_high(instance.state) && high_seen.first(instance)) total.high += instance_high_usd(instance);
  }
  for (const PendingRepeat& repeat : graph.pending) total.high += repeat_worst_case(repeat);
  return total;
}

std::vector<PhaseSummary> plan_phases(const ExpandedGraph& graph) {
  // Phases with nothing to count get no entry: instances in phases 1 and 3 give two summaries, not
  // three.
  std::set<std::uint32_t> phases{1};
  for (const auto& [id, instance] : graph.instances) {
    if (counts_high(instance.state)) phases.insert(instance.phase);
  }
  for (const PendingRepeat& repeat : graph.pending) phases.insert(repeat.phase);

  std::vector<PhaseSummary> out;
  out.reserve(phases.size());
  for (const std::uint32_t phase : phases) out.push_back(PhaseSummary{.phase = phase});
  // Binary search over the ascending summaries. The result is dereferenced unchecked, which holds
  // because the loops above inserted each phase looked up below.
  auto summary_of = [&](std::uint32_t phase) -> PhaseSummary& {
    auto it = std::lower_bound(out.begin(), out.end(), phase,
                               [](const PhaseSummary& s, std::uint32_t p) { return s.phase < p; });
    return *it;
  };
  // The seen pairs hold the phase, so one pass with two seen-sets counts as a fresh pair per phase would.
  SeenPairs low_seen(graph.instances.size());
  SeenPairs high_seen(graph.instances.size());
  for (const auto& [id, instance] : graph.instances) {
    if (!counts_high(instance.state)) continue;
    PhaseSummary& summary = summary_of(instance.phase);
    // Counted before the cache and duplicate tests, so steps can include instances that add no
    // calls or cost.
    ++summary.steps;
    if (instance.price_lines.empty() || graph.cached.contains(id)) continue;
    if (counts_low(instance.state) && low_seen.first(instance)) {
      for (const PriceLine& line : instance.price_lines) {
        summary.calls_low += line.calls;
        summary.low += line.low;
      }
    }
    if (high_seen.first(instance)) {
      for (const PriceLine& line : instance.price_lines) {
        summary.calls_high += line.calls;
        summary.high += line.high;
      }
    }
  }
  for (const PendingRepeat& repeat : graph.pending) {
    PhaseSummary& summary = summary_of(repeat.phase);
    summary.high += repeat_worst_case(repeat);
    summary.then.push_back(fmt::format("{} (up to {})", repeat.path, repeat.max));
  }
  return out;
}

std::vector<std::string> stale_takes_notes(const ExpandedGraph& graph, const TakesMap& takes,
                                           std::string_view workflow_id) {
  if (takes.empty()) return {};
  std::unordered_set<std::string_view> paths;
  // Paths are taken whatever the instance's state, so a take for an absent instance is not stale.
  for (const auto& [id, instance] : graph.instances) paths.insert(instance.path);
  std::vector<std::string_view> stale;
  for (const auto& [path, choice] : takes) {
    if (!paths.contains(path)) stale.push_back(path);
  }
  std::sort(stale.begin(), stale.end());
  std::vector<std::string> notes;
  notes.reserve(stale.size());
  for (std::string_view path : stale) {
    notes.push_back(fmt::format(
        "the takes file names {}, which no step is any more; move it with zezuv-ud takes mv {} \"{}\" <new path>", path,
        workflow_id, path));
  }
  return notes;
}

}  // namespace zu::core
