// The take numbers of a node step, and the checks that wait until the steps being entered are complete.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/expand/expansion.hpp"
#include "core/text/text.hpp"

namespace zu::core {

// Each level's index is built once, on first use, and keyed by the address of its step map. One
// pass in the map's order fills it, so the judges of a step come out in declaration order.
const std::vector<std::string>& Expansion::judges_of(const SharedStepMap& level, std::string_view judged) {
  auto [it, fresh] = judge_indexes_.try_emplace(level.get());
  if (fresh) {
    for (const auto& [name, step] : *level) {
      if (step->judges) it->second.by_judged[*step->judges].push_back(name);
    }
  }
  // The return type is a reference, so the empty answer has to outlive the call.
  static const std::vector<std::string> none;
  auto found = it->second.by_judged.find(std::string(judged));
  return found == it->second.by_judged.end() ? none : found->second;
}

// Chooses the take numbers before any instance is made. A judge copies the takes of the step it
// judges, so that step is expanded first; other steps count from their own settings and the
// recorded take. No plan is returned when the judged step cannot be expanded, and the record is
// then Skipped.
std::optional<TakePlan> Expansion::plan_takes(const StepBuild& build, std::size_t frame, std::string_view path,
                                              std::size_t record) {
  const Step& step = *build.step;
  TakePlan plan;
  plan.frame = frame;
  plan.judged_name = step.judges;
  const std::size_t level = frames_[frame].level(frame);
  // Held by value so that the step map stays alive whatever the expansion below does to frames_.
  const SharedStepMap level_steps = frames_[level].level_steps;

  if (!step.judges) {
    const std::optional<std::uint32_t> recorded = recorded_take(path);
    if (step.takes) {
      // A fixed count never hides a recorded take: takes of 3 with take 5 recorded gives 1 to 5.
      // The test for 0 ends the loop when last is the largest 32-bit number and the increment
      // wraps.
      const std::uint32_t last = std::max(*step.takes, recorded.value_or(0));
      for (std::uint32_t t = 1; t <= last && t != 0; ++t) plan.takes.push_back(t);
    } else {
      // Without a fixed count, planning starts at the recorded take and covers the largest
      // regeneration limit among the judges. A recorded take of 2 and a limit of 3 give takes 2, 3
      // and 4.
      const std::uint32_t first = std::max<std::uint32_t>(recorded.value_or(1), 1);
      std::uint32_t count = 1;
      const std::vector<std::string> judges = judges_of(level_steps, build.name);
      for (const std::string& judge : judges) {
        const Step& judging = *level_steps->at(judge);
        if (judging.on_reject.kind != OnRejectKind::Regenerate || !judging.on_reject.regeneration) continue;
        const std::string prefix = frames_[level].declared_prefix + judge + ".on_reject";
        count = std::max(count, regeneration_max(frame, *judging.on_reject.regeneration, prefix));
      }
      constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();
      for (std::uint32_t k = 0; k < count; ++k) {
        // Added in 64 bits and capped, because a 32-bit sum past the largest number would wrap to
        // 0.
        plan.takes.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{first} + k, kLargest)));
      }
    }
  } else {
    const std::string& judged = *step.judges;
    const std::optional<std::size_t> found = find_step_level(frame, judged);
    if (found && *found == level) {
      auto judged_record = expand_step(level, judged);
      if (!judged_record) {
        record_problem(build.declared_path, std::move(judged_record.error()));
        steps_[record].state = RecordState::Skipped;
        return std::nullopt;
      }
      if (steps_[*judged_record].state == RecordState::Node) {
        // One judge take for each judged instance, in the same order, using the last number of its
        // take list. Judged instances ending in takes 2 and 3 give judge takes 2 and 3; one
        // without takes counts as 1.
        for (const std::string& id : steps_[*judged_record].ids) {
          auto it = instances_.find(id);
          const bool has_takes = it != instances_.end() && !it->second.take.empty();
          plan.takes.push_back(has_takes ? it->second.take.back() : 1);
        }
        if (plan.takes.empty()) plan.takes.push_back(1);
        plan.follows_judged = true;
        plan.judged_step = *judged_record;
      } else {
        plan.takes.push_back(1);
      }
    } else {
      record_problem(build.declared_path + ".judges", "judges: names a sibling, not " + quote(judged));
      plan.takes.push_back(1);
    }
  }
  plan.first_take = plan.takes.empty() ? 1 : plan.takes.front();
  steps_[record].takes = plan.takes;
  plan.judges = judges_of(level_steps, build.name);
  return plan;
}

void Expansion::finish_node_step(const StepBuild& build, const TakePlan& plan, std::size_t record) {
  if (plan.follows_judged) {
    const StepRecord& judged = steps_[plan.judged_step];
    const SharedStepMap level = frames_[judged.frame].level_steps;
    auto it = level->find(judged.name);
    if (it != level->end() && !it->second->takes && judged.ids.size() > 1) {
      // Copied, so the call does not work on a list that lives inside steps_.
      const std::vector<std::string> ids = judged.ids;
      take_wait_reasons(ids);
    }
  }
  DeferredCheck check;
  check.name = build.name;
  check.declared_path = build.declared_path;
  check.step = build.step;
  check.frame = build.frame;
  check.record = record;
  const std::size_t level = frames_[build.frame].level(build.frame);
  const std::vector<std::string>& judges = judges_of(frames_[level].level_steps, build.name);
  const bool judge_wanted =
      std::any_of(judges.begin(), judges.end(), [&](const std::string& j) { return j != build.name; });
  const bool independence_wanted = !build.step->independent_of.empty();
  // While sampling, checks run at once, since drain_deferred does nothing until sampling_ is back
  // to 0. Otherwise a check is queued only if some entered step is still incomplete.
  if (sampling_ > 0 || (!judge_wanted && !independence_wanted) || deferred_ready()) {
    if (judge_wanted) settle_judges(check);
    if (independence_wanted) check_independence(check);
    return;
  }
  check.judge_check = judge_wanted;
  check.independence_check = independence_wanted;
  check.queued_records = steps_.size();
  deferred_.push_back(std::move(check));
}

// A step that should have 3 instances and has 2 so far holds back the whole queue, because a check
// reading its ids now would see a partial list.
bool Expansion::deferred_ready() const {
  for (std::size_t record : entered_) {
    if (steps_[record].state == RecordState::Expanding) return false;
  }
  for (std::size_t record : instantiating_) {
    if (steps_[record].ids.size() < steps_[record].expected_count()) return false;
  }
  return true;
}

void Expansion::drain_deferred() {
  while (!deferred_.empty() && !refusal_ && sampling_ == 0) {
    if (!deferred_ready()) return;
    // Taken off the queue before it runs, since settling judges expands steps and may queue
    // further checks. Readiness is tested again on each round for the same reason.
    DeferredCheck check = std::move(deferred_.front());
    deferred_.pop_front();
    if (check.judge_check) settle_judges(check);
    if (check.independence_check) check_independence(check);
  }
}

// Expands the step together with its judges, then sets the waits between its takes. A judge that
// fails to expand is recorded as a problem and the others still go on.
void Expansion::settle_judges(const DeferredCheck& check) {
  const std::size_t level = frames_[check.frame].level(check.frame);
  const SharedStepMap steps = frames_[level].level_steps;
  // The step and its judges, in declaration order.
  std::vector<std::pair<std::size_t, std::string>> ordered;
  auto position = [&](const std::string& name) {
    auto it = steps->find(name);
    return static_cast<std::size_t>(it - steps->begin());
  };
  ordered.emplace_back(position(check.name), check.name);
  for (const std::string& judge : judges_of(steps, check.name)) {
    if (judge != check.name) ordered.emplace_back(position(judge), judge);
  }
  // Positions differ between names, so they alone decide the order: a step at 4 with judges at 1
  // and 6 is expanded as 1, 4, 6.
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> names;
  for (auto& [at, name] : ordered) names.push_back(std::move(name));
  bool any_expanded = false;
  for (const std::string& name : names) {
    auto expanded = expand_step(level, name);
    if (!expanded) {
      record_problem(check.declared_path, std::move(expanded.error()));
      continue;
    }
    if (steps_[*expanded].state != RecordState::Skipped) any_expanded = true;
  }
  if (!any_expanded) return;
  const std::vector<std::string> ids = steps_[check.record].ids;
  const bool all_known = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return instances_.contains(id); });
  // Waits apply only between several takes of a step that is no judge and has no fixed count, and
  // only once each id has its instance.
  if (all_known && !check.step->judges && !check.step->takes && ids.size() > 1) take_wait_reasons(ids);
}

}  // namespace zu::core
