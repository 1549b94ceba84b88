#pragma once
// Which phases of the plan can be announced now, what each may still cost, and whether the run's
// approval (`--yes-up-to`) covers them. Pure: it changes only the driver's memo.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "runtime/budget/schedule_view.hpp"

namespace zu::runtime {

struct PhaseAnnounced {
  std::uint64_t steps = 0;
  core::Usd high;
  friend bool operator==(const PhaseAnnounced&, const PhaseAnnounced&) = default;
};

// Owned by the driver for one invocation.
struct PhaseMemo {
  std::set<std::uint32_t> passed;
  std::map<std::uint32_t, PhaseAnnounced> announced;
};

// One `phase_planned` record for the driver to append.
struct PhasePlanned {
  std::uint32_t phase = 1;
  std::uint64_t steps = 0;
  core::Usd high;
  friend bool operator==(const PhasePlanned&, const PhasePlanned&) = default;
};
// Its members: `phase`, `steps`, `high_usd` (dollars).
core::JsonObject phase_planned_fields(const PhasePlanned& record);

struct PhaseEvents {
  std::vector<PhasePlanned> records;
  std::optional<std::string> refusal;  // the phase the approval does not cover, worded
};

// What the ledger holds and has charged for one instance id's calls; empty: nothing for any.
using CommittedLookup = std::function<core::Usd(std::string_view instance_id)>;

PhaseEvents plan_phase_events(PhaseMemo& memo, const SchedulePlan& plan, const ScheduleResults& results,
                              core::Usd charged_total, core::Usd held_total, std::optional<core::Usd> approval,
                              const CommittedLookup& committed_by = {});

}  // namespace zu::runtime
