#pragma once
// What the scheduling passes read of the plan and of the run driver's tables: each instance's state,
// phase, wiring, identity, concurrency group and high price, the pending repeats, and which instances
// have a result. The driver fills these from its plan; the passes only read them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/money/money.hpp"

namespace zu::runtime {

// In this order.
enum class ScheduleState : std::uint8_t { Planned, Maybe, Absent, Blocked, Failed, Done };

struct ScheduledInstance {
  std::string id;
  ScheduleState state = ScheduleState::Planned;
  std::uint32_t phase = 1;
  // Whether a with-value holds a pending marker anywhere inside.
  bool bindings_pending = false;
  // The instances the with-values' values come from, sorted and distinct.
  std::vector<std::string> binding_reads;
  std::vector<std::string> needs;
  std::vector<std::string> waiting_on;
  std::optional<std::string> identity;
  std::optional<std::string> concurrency_group;
  std::optional<std::uint32_t> concurrency_limit;
  core::Usd high;  // the sum of its routes' high prices

  // Planned or maybe.
  bool is_open() const { return state == ScheduleState::Planned || state == ScheduleState::Maybe; }
};

struct ScheduledRepeat {
  std::uint32_t phase = 1;
  std::uint32_t max = 0;
  core::Usd high_usd;  // one item's
};

struct SchedulePlan {
  std::vector<ScheduledInstance> instances;  // in plan order
  std::vector<ScheduledRepeat> pending;
};

// The instances of this run that have a result, each with the driver's flag: a set flag keeps the
// entry's identity from counting as produced.
using ScheduleResults = std::unordered_map<std::string, bool>;
using RunningSet = std::unordered_set<std::string>;
using RunningCounts = std::unordered_map<std::string, std::uint32_t>;

// The plan's instances by id.
using ScheduleIndex = std::unordered_map<std::string_view, const ScheduledInstance*>;
ScheduleIndex index_schedule(const SchedulePlan& plan);

// The identities of the instances that have a result whose flag is clear: work already done.
std::unordered_set<std::string_view> produced_identities(const ScheduleIndex& index, const ScheduleResults& results);

}  // namespace zu::runtime
