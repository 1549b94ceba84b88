#pragma once
// Which instances can be dispatched now, in plan order, and which instances still hold one back.
// Pure computations over the plan and the driver's tables.

#include <set>
#include <string>
#include <vector>

#include "runtime/budget/schedule_view.hpp"

namespace zu::runtime {

std::vector<std::string> ready_steps(const SchedulePlan& plan, const ScheduleResults& results,
                                     const RunningSet& running, const RunningCounts& running_counts);

// The ids, sorted and without the instance's own, whose missing results hold it back.
std::set<std::string> blocking_ids(const ScheduledInstance& instance, const SchedulePlan& plan,
                                   const ScheduleResults& results);

}  // namespace zu::runtime
