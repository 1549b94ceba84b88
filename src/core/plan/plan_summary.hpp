#pragma once
// What several readers of a plan share: its two price totals, a summary per phase, and the notes on
// takes-file entries that no instance has any more. Pure reads of the graph.

#include <cstdint>
#include <string>
#include <vector>

#include "core/expand/graph.hpp"
#include "core/money/money.hpp"

namespace zu::core {

struct PriceTotal {
  Usd low;
  Usd high;  // the pending repeats' worst cases included
  friend bool operator==(const PriceTotal&, const PriceTotal&) = default;
};

struct PhaseSummary {
  std::uint32_t phase = 1;
  std::uint64_t steps = 0;  // instances planned or maybe in the phase
  std::uint64_t calls_low = 0;
  std::uint64_t calls_high = 0;
  Usd low;
  Usd high;
  std::vector<std::string> then;  // "<path> (up to <max>)" per pending repeat of the phase
  friend bool operator==(const PhaseSummary&, const PhaseSummary&) = default;
};

// Planned instances count low, planned and maybe ones high; cached instances and later instances
// with the same (phase, identity) do not count.
PriceTotal plan_price_total(const ExpandedGraph& graph);
// Ascending by phase; phase 1 is always there.
std::vector<PhaseSummary> plan_phases(const ExpandedGraph& graph);
// Sorted by step path.
std::vector<std::string> stale_takes_notes(const ExpandedGraph& graph, const TakesMap& takes,
                                           std::string_view workflow_id);

}  // namespace zu::core
