/*
 * Works out which planned instances may start now, and which ids still hold a given one back.
 * `ready_steps` makes one pass in plan order, and each instance it picks takes its identity and
 * its group slot at once, so later instances in the same pass see them as taken. `blocking_ids`
 * applies the same two predicates to a single instance. The index and the identity sets hold views
 * into the plan, which must stay unchanged during a call.
 */
#include "runtime/budget/ready_steps.hpp"

#include <unordered_set>

namespace zu::runtime {

namespace {

// A needed instance no longer holds one back once it has a result, is not in the plan, or is absent;
// one waited on also once it is blocked or failed.
bool need_satisfied(std::string_view id, const ScheduleIndex& index, const ScheduleResults& results) {
  if (results.contains(std::string(id))) return true;
  auto it = index.find(id);
  return it == index.end() || it->second->state == ScheduleState::Absent;
}

bool wait_satisfied(std::string_view id, const ScheduleIndex& index, const ScheduleResults& results) {
  if (need_satisfied(id, index, results)) return true;
  // A false `need_satisfied` means the id is in the index, so this lookup can be dereferenced
  // unchecked.
  ScheduleState state = index.find(id)->second->state;
  return state == ScheduleState::Blocked || state == ScheduleState::Failed;
}

}  // namespace

std::vector<std::string> ready_steps(const SchedulePlan& plan, const ScheduleResults& results,
                                     const RunningSet& running, const RunningCounts& running_counts) {
  const ScheduleIndex index = index_schedule(plan);
  const auto produced = produced_identities(index, results);
  std::unordered_set<std::string_view> claimed;
  for (const auto& id : running) {
    auto it = index.find(id);
    if (it != index.end() && it->second->identity) claimed.insert(*it->second->identity);
  }
  RunningCounts counts = running_counts;

  std::vector<std::string> ready;
  for (const auto& instance : plan.instances) {
    if (instance.state != ScheduleState::Planned) continue;
    if (results.contains(instance.id) || running.contains(instance.id)) continue;
    if (instance.bindings_pending) continue;
    bool held = false;
    for (const auto& id : instance.needs)
      if (id != instance.id && !need_satisfied(id, index, results)) held = true;
    for (const auto& id : instance.waiting_on)
      if (id != instance.id && !wait_satisfied(id, index, results)) held = true;
    if (held) continue;
    // An instance whose identity is already produced claims nothing, so several such instances can
    // go out together; otherwise one that shares an identity with a running or already picked
    // instance waits.
    bool claims = instance.identity && !produced.contains(*instance.identity);
    if (claims && claimed.contains(*instance.identity)) continue;
    if (instance.concurrency_group && instance.concurrency_limit) {
      std::uint32_t& count = counts[*instance.concurrency_group];
      // With a limit of 2 and a count of 1, the first instance brings the count to 2 and the next
      // is skipped. The claim is recorded only after this check, so an instance held back by its
      // group does not block another with the same identity.
      if (count >= *instance.concurrency_limit) continue;
      ++count;
    }
    if (claims) claimed.insert(*instance.identity);
    ready.push_back(instance.id);
  }
  return ready;
}

std::set<std::string> blocking_ids(const ScheduledInstance& instance, const SchedulePlan& plan,
                                   const ScheduleResults& results) {
  const ScheduleIndex index = index_schedule(plan);
  std::set<std::string> out;
  for (const auto& id : instance.binding_reads)
    if (!results.contains(id)) out.insert(id);
  for (const auto& id : instance.needs)
    if (!need_satisfied(id, index, results)) out.insert(id);
  for (const auto& id : instance.waiting_on)
    if (!wait_satisfied(id, index, results)) out.insert(id);
  out.erase(instance.id);
  return out;
}

}  // namespace zu::runtime
