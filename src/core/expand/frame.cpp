/*
 * Copies frame records to make the scopes in which a node step's takes are evaluated, then carries
 * each take from its frame to a registered instance. Frames are appended to one list and named by
 * index, and a child starts as a copy of its parent with a few fields changed. For each planned
 * take the pipeline makes a frame, derives the instance id from it, binds the step's values and
 * builds the instance. Two bounds on the plan, instances and bytes of step values, share one flag
 * that stays set once either is crossed.
 */
#include "core/expand/frame.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/expand/expansion.hpp"

namespace zu::core {

namespace {

// The bytes a step's values hold, as the bound counts them: member names and what each value holds.
std::uint64_t with_value_bytes(const ValueObject& with) {
  std::uint64_t bytes = 0;
  for (const auto& [name, value] : with) bytes += name.size() + value_bytes(value);
  return bytes;
}

std::string step_values_refusal(std::uint64_t total) {
  return fmt::format("{} bytes of step values exceed the limit: {}", total, kPlanWithBytesLimit);
}

}  // namespace

const Value* FrameRecord::variable(std::string_view name) const {
  if (!variables) return nullptr;
  auto it = variables->find(name);
  return it == variables->end() ? nullptr : &it->second;
}

// Backslashes and single quotes inside the key are escaped, so the closing quote stays
// unambiguous: it's becomes 'it\'s'.
std::string quote_key(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 2);
  out += '\'';
  for (char c : key) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// The frame operations of an expansion and the take pipeline of a node step.

FrameRecord Expansion::child_of(std::size_t frame) const { return frames_[frame]; }

// Overwrites the parent and scope link that `fields` carried over from the frame it was copied
// from; both name the parent's level, which need not be the index passed in.
std::size_t Expansion::push_child_frame(std::size_t parent, FrameRecord fields) {
  const std::size_t level = frames_[parent].level(parent);
  fields.parent = static_cast<std::uint32_t>(level);
  fields.scope_link = static_cast<std::uint32_t>(level);
  frames_.push_back(std::move(fields));
  return frames_.size() - 1;
}

// Unlike a child frame, it keeps the parent the caller set and has no scope link.
std::size_t Expansion::push_frame(FrameRecord frame) {
  frame.scope_link.reset();
  frames_.push_back(std::move(frame));
  return frames_.size() - 1;
}

std::size_t Expansion::push_maybe_frame(std::size_t frame) {
  FrameRecord fields = child_of(frame);
  fields.maybe = true;
  return push_child_frame(frame, std::move(fields));
}

std::size_t Expansion::make_instance_frame(const StepBuild& build) {
  FrameRecord fields = child_of(build.frame);
  if (!build.locals.empty()) {
    // Frames share their variables by pointer, so the map is copied before the locals shadow names
    // in it; the step's own frame must not see them.
    auto variables = std::make_shared<ValueObject>(*fields.variables);
    for (const auto& [name, value] : build.locals) variables->insert_or_assign(name, value);
    fields.variables = std::move(variables);
  }
  return push_child_frame(build.frame, std::move(fields));
}

// A judged step gets a second frame on top of the take's, binding `feedback`: missing on the first
// take or when every judge accepted, pending when a judge's result is not known, otherwise each
// judge's facts by name. The returned frame carries the take numbers in either case.
std::size_t Expansion::make_take_frame(std::string_view key_suffix, const TakePlan& plan, std::uint32_t take) {
  FrameRecord fields = child_of(plan.frame);
  fields.takes.push_back(take);
  if (plan.judged_name) {
    fields.judging = std::make_shared<const std::pair<std::string, std::uint32_t>>(*plan.judged_name, take);
  }
  const std::size_t frame = push_child_frame(plan.frame, std::move(fields));
  if (plan.judges.empty()) return frame;

  Value feedback = Value::missing();
  if (take != plan.first_take) {
    const FrameRecord& parent = frames_[plan.frame];
    std::vector<std::uint32_t> previous = parent.takes;
    // Feedback comes from the take before: under parent takes [2], take 3 reads the judges at [2,
    // 2]. Take 0 is kept at 0, since the unsigned subtraction would wrap.
    previous.push_back(take == 0 ? 0 : take - 1);
    ValueObject facts_by_judge;
    bool all_known = true;
    bool all_accept = true;
    for (const std::string& judge : plan.judges) {
      // The key suffix leads a repeated item to the judge of the same item.
      const std::string id =
          format_instance_id(parent.path_prefix + judge + std::string(key_suffix), previous);
      const KnownResult* result = known_result(id);
      if (!result) {
        JsonObject named;
        named.insert_or_assign("feedback", id);
        // One unknown judge makes the whole feedback pending on that judge's instance, and facts
        // already gathered are dropped.
        feedback = Value::pending(ValueIdentity{digest_value(JsonValue(std::move(named))), PendingSet{id}});
        all_known = false;
        break;
      }
      const JsonValue* verdict = result->facts.find("verdict") != result->facts.end()
                                     ? &result->facts.find("verdict")->second
                                     : nullptr;
      // A verdict that is absent or not text counts as not accepting.
      if (!(verdict && verdict->is_text() && verdict->as_text() == "accept")) all_accept = false;
      ValueObject facts;
      for (const auto& [name, fact] : result->facts) facts.insert_or_assign(name, value_from_json(fact));
      facts_by_judge.insert_or_assign(judge, Value(std::move(facts)));
    }
    if (all_known && !all_accept) feedback = Value(std::move(facts_by_judge));
  }
  FrameRecord with_feedback = child_of(frame);
  auto variables = std::make_shared<ValueObject>(*with_feedback.variables);
  variables->insert_or_assign("feedback", std::move(feedback));
  with_feedback.variables = std::move(variables);
  return push_child_frame(frame, std::move(with_feedback));
}

bool Expansion::plan_has_room(const StepBuild& build, std::size_t more) {
  if (plan_full_) return false;
  // With 19,999 instances one more fits; with 20,000 it is refused. The problem is recorded once,
  // as later calls stop at the flag.
  if (instances_.size() + more <= kPlanInstanceLimit) return true;
  record_problem(build.declared_path,
                 fmt::format("{} instances exceed the limit: {}", instances_.size() + more, kPlanInstanceLimit));
  plan_full_ = true;
  return false;
}

std::optional<std::string> Expansion::value_refusal(std::uint64_t bytes) {
  const std::uint64_t used = with_bytes_ + (binding_ ? binding_bytes_ : 0);
  // Testing `used` first keeps the subtraction from wrapping.
  if (used <= kPlanWithBytesLimit && bytes <= kPlanWithBytesLimit - used) return std::nullopt;
  const std::uint64_t total = used + bytes;
  // Only the first total is kept, for `expand_take` to report after binding.
  if (binding_ && !value_overflow_) value_overflow_ = total;
  return step_values_refusal(total);
}

void Expansion::expand_take(const StepBuild& build, const TakePlan& plan, std::string_view path,
                            const std::shared_ptr<const NodeType>& type, std::size_t record, std::uint32_t take) {
  const std::size_t frame = make_take_frame(build.suffix, plan, take);
  const std::string id = format_instance_id(path, frames_[frame].takes);
  if (!instances_.contains(id)) {
    if (!plan_has_room(build, 1)) return;
    // A take bound inside another's binding (a step expanded where it is first referred to) has a
    // binding of its own.
    const bool outer_binding = std::exchange(binding_, true);
    const std::uint64_t outer_bytes = std::exchange(binding_bytes_, 0);
    const std::optional<std::uint64_t> outer_overflow = std::exchange(value_overflow_, std::nullopt);
    WithBinding binding = bind_with(build, frame, *type);
    // Takes this binding's overflow and puts the outer one back in one step, so a nested refusal
    // does not mark the outer take.
    const std::optional<std::uint64_t> overflow = std::exchange(value_overflow_, outer_overflow);
    binding_bytes_ = outer_bytes;
    binding_ = outer_binding;
    const std::uint64_t bytes = with_value_bytes(binding.with);
    // `with_bytes_` is read after binding, because steps expanded meanwhile may have added to it.
    if (overflow || bytes > kPlanWithBytesLimit - std::min(with_bytes_, kPlanWithBytesLimit)) {
      if (!plan_full_) record_problem(build.declared_path, step_values_refusal(overflow.value_or(with_bytes_ + bytes)));
      plan_full_ = true;
      return;
    }
    with_bytes_ += bytes;
    build_instance(build, frame, path, type, id, std::move(binding));
  }
  // Also reached when the instance already existed, without binding it again; a refused take
  // returns earlier and is not registered.
  register_instance(build, plan, record, take, frame, id);
}

void Expansion::run_node_pipeline(const StepBuild& build, std::size_t record, std::size_t frame,
                                  const std::string& path, const std::shared_ptr<const NodeType>& type) {
  std::optional<TakePlan> plan = plan_takes(build, frame, path, record);
  if (!plan) return;
  for (const std::uint32_t take : plan->takes) expand_take(build, *plan, path, type, record, take);
  finish_node_step(build, *plan, record);
}

}  // namespace zu::core
