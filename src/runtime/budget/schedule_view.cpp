/*
 * Builds the lookup by id and the set of produced identities; both refer to the plan's own
 * strings, so the plan must outlive them.
 */
#include "runtime/budget/schedule_view.hpp"

namespace zu::runtime {

ScheduleIndex index_schedule(const SchedulePlan& plan) {
  ScheduleIndex index;
  index.reserve(plan.instances.size());
  // For a duplicate id, `emplace` keeps the first instance in plan order.
  for (const auto& instance : plan.instances) index.emplace(instance.id, &instance);
  return index;
}

std::unordered_set<std::string_view> produced_identities(const ScheduleIndex& index, const ScheduleResults& results) {
  std::unordered_set<std::string_view> produced;
  for (const auto& [id, flag] : results) {
    if (flag) continue;
    auto it = index.find(id);
    if (it != index.end() && it->second->identity) produced.insert(*it->second->identity);
  }
  return produced;
}

}  // namespace zu::runtime
