// One take of a node step made into an instance: its state and reason, its step identity, and its
// registration with the step, where a judge is linked to the take it judges.

#include <algorithm>

#include <fmt/format.h>

#include "core/expand/expansion.hpp"
#include "core/expand/step_identity.hpp"
#include "core/json/canonical_members.hpp"

namespace zu::core {

namespace {

// Null and missing count alike as a value that is not there.
bool is_absent_value(const Value& v) { return v.is_null() || v.is_missing(); }

// A port given a value that is not there, or a container holding one (one level deep).
bool missing_required_input(const NodeSpec& spec, const ValueObject& with) {
  // A port with no entry in `with` is not reported here. An optional port may be given null
  // itself, but not a container holding one: [1, null] counts as missing input on any port, while
  // [[null]] passes because only one level is searched.
  for (const auto& [port, type] : spec.inputs) {
    auto it = with.find(port);
    if (it == with.end()) continue;
    const Value& v = it->second;
    if (is_absent_value(v) && !type.optional) return true;
    if (v.is_list() && std::any_of(v.as_list().begin(), v.as_list().end(), is_absent_value)) return true;
    if (v.is_object()) {
      for (const auto& [name, member] : v.as_object()) {
        if (is_absent_value(member)) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Written as canonical text directly: a plan of 10,000 instances spent a third of its time building
// each identity as a JSON object only to write it.
std::optional<std::string> step_identity(std::string_view type_identity, const ValueObject& with,
                                         const BoundRoutes& routes, const std::vector<std::uint32_t>& takes) {
  // While an input is pending or refers to a step, its final content is unknown, so there is no
  // identity yet. Callers have to handle the empty result, as pending_choice does by using the
  // instance id.
  for (const auto& [name, value] : with) {
    if (value_has_pending_or_step(value)) return std::nullopt;
  }
  std::string text;
  text.reserve(512);
  // The members in their canonical order.
  text += "{\"kind\":\"zu-step-v1\",\"routes\":";
  // Only the fingerprint of a route enters the identity, so nothing else in the bound route can
  // change it.
  write_canonical_members(text, routes, [](std::string& out, const BoundRoute& bound) {
    write_canonical_string(out, bound.fingerprint);
  });
  text += ",\"take\":[";
  // The whole take list is written, for example [2,1], so two takes with the same type, routes and
  // inputs still get different identities.
  for (std::size_t i = 0; i < takes.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(takes[i]);
  }
  text += "],\"type\":";
  write_canonical_string(text, type_identity);
  text += ",\"with\":";
  write_canonical_members(text, with, [](std::string& out, const Value& value) {
    write_canonical(out, value_to_json(value, false));
  });
  text += '}';
  // The identity is the SHA-256 of the text, so any change to the member order or the writing
  // above gives every step a new identity.
  return sha256_hex(text);
}

// Makes the instance for `id`, or remakes it, and uses up `binding` by moving its parts in. The
// state is decided by the first case that holds: a known result, a failed input, a missing input,
// and last Planned or Maybe. It has to run before register_instance for the same id, which adjusts
// the state and links the judge.
void Expansion::build_instance(const StepBuild& build, std::size_t frame, std::string_view path,
                               const std::shared_ptr<const NodeType>& type, const std::string& id,
                               WithBinding binding) {
  const Step& step = *build.step;
  const FrameRecord& take_frame = frames_[frame];
  state_changed();
  // Made where the map keeps it: an instance is large, and a plan may hold many thousands.
  auto [slot, made] = instances_.try_emplace(id);
  // An instance already under this id is cleared first, so no reason or judge list is left from
  // its earlier build.
  if (!made) slot.value() = Instance{};
  Instance& instance = slot.value();
  instance.id = id;
  instance.path = std::string(path);
  instance.step = build.declared_path;
  instance.take = take_frame.takes;
  instance.uses = step.uses.value_or("");
  instance.node_type = type;
  instance.phase = take_frame.phase;
  instance.key = build.key;
  instance.view = step.view;
  instance.at_plan = step.at;
  instance.scope = take_frame.display_scope_id();

  // A known result outranks the inputs: a step that already finished stays Done even if something
  // it reads now counts as failed or missing.
  if (const KnownResult* result = own_result(id)) {
    if (result->failed()) {
      instance.state = InstanceState::Failed;
      instance.reason = result->message;
    } else {
      instance.state = InstanceState::Done;
    }
  } else if (std::any_of(binding.with.begin(), binding.with.end(),
                         [](const auto& member) { return value_has_failed(member.second); })) {
    // Failed inputs are tested before missing ones, so a step with both is Blocked and not Absent.
    instance.state = InstanceState::Blocked;
    instance.reason = "something it reads failed";
  } else if (missing_required_input(*type->spec, binding.with)) {
    instance.state = InstanceState::Absent;
    instance.reason = "an input it needs does not exist";
  } else {
    instance.state = take_frame.maybe ? InstanceState::Maybe : InstanceState::Planned;
  }
  // The problem is only recorded; the instance is still completed.
  if (step.at && makes_paid_calls(*type)) {
    record_problem(build.declared_path + ".at", "an at: plan step makes no paid call");
  }
  // The identity must be computed before the next two lines, which move the inputs and routes out
  // of `binding`.
  instance.identity = step_identity(type->identity, binding.with, binding.routes, instance.take);
  instance.with = std::move(binding.with);
  instance.routes = std::move(binding.routes);
  // A select type gets no price lines of its own.
  if (!is_select_type(*type)) instance.price_lines = std::move(binding.price_parts);
  instance.needs = std::move(binding.needs);
  instance.read_set = std::move(binding.result_reads);
  instance.bindings.assign(binding.bindings.begin(), binding.bindings.end());
  instance.interface_bindings.assign(binding.interface_bindings.begin(), binding.interface_bindings.end());
  const InstanceState state = instance.state;

  // Assertions are checked last, when the instance is complete in the map, and only if it is
  // Planned or Done. For a Maybe, Absent, Blocked or Failed instance they are not checked.
  if ((state == InstanceState::Planned || state == InstanceState::Done) && !step.assert_.empty()) {
    check_assertions(step.assert_, frame, build.declared_path, id);
  }
}

// Adds the built instance to its step and, if the step judges another, ties it to the take with
// the same number: take 2 of the judge gets take 2 of the judged step. The judged step's ids must
// be registered first, or no match is found.
void Expansion::register_instance(const StepBuild& build, const TakePlan& plan, std::size_t record,
                                  std::uint32_t take, std::size_t take_frame, const std::string& id) {
  // Only Planned is lowered to Maybe, so a result or a blocked or absent state is kept.
  if (frames_[take_frame].maybe) {
    if (Instance* instance = instance_for_update(id); instance && instance->state == InstanceState::Planned) {
      instance->state = InstanceState::Maybe;
    }
  }
  if (plan.follows_judged) {
    std::optional<std::string> judged_id;
    for (const std::string& candidate : steps_[plan.judged_step].ids) {
      auto it = instances_.find(candidate);
      if (it == instances_.end()) continue;
      // This is the same rule own_take follows in judge.cpp, and the two must agree for judges and
      // picks to mean the same take.
      const std::uint32_t last = it->second.take.empty() ? 1 : it->second.take.back();
      if (last == take) {
        judged_id = candidate;
        break;
      }
    }
    if (judged_id) {
      // The pointer aims at `on_reject` inside the step but shares ownership of the whole step, so
      // the step stays alive as long as the judge holds it.
      if (Instance* judge = instance_for_update(id))
        judge->on_reject = std::shared_ptr<const OnReject>(build.step, &build.step->on_reject);
      check_judge_type(id, build.declared_path);
      InstanceState judged_state = InstanceState::Planned;
      std::optional<std::string> judged_reason;
      if (Instance* judged = instance_for_update(*judged_id)) {
        // The test keeps a judge that is registered again from appearing twice in the list.
        if (std::find(judged->judged_by.begin(), judged->judged_by.end(), id) == judged->judged_by.end()) {
          judged->judged_by.push_back(id);
        }
        judged_state = judged->state;
        judged_reason = judged->reason;
      }
      if (Instance* judge = instance_for_update(id)) {
        judge->judges = *judged_id;
        const bool judged_out = judged_state == InstanceState::Absent || judged_state == InstanceState::Blocked;
        // A judge whose take is absent or blocked has nothing to judge, so it takes over that
        // state and its reason, unless it is already Done. A failed take is not covered here.
        if (judged_out && judge->state != InstanceState::Done) {
          judge->state = judged_state;
          judge->reason = judged_reason;
        } else if (judged_state == InstanceState::Maybe && judge->state == InstanceState::Planned) {
          judge->state = InstanceState::Maybe;
        }
      }
    } else {
      // With no matching take there is nothing to link, but the judge's type is still checked.
      check_judge_type(id, build.declared_path);
    }
  }
  // pick_take reads these ids in order as first to last take, so takes must be registered in
  // ascending order.
  steps_[record].ids.push_back(id);
}

// A type or spec that is not known is passed over without a problem; only a spec that is present
// and has no `judge` is reported.
void Expansion::check_judge_type(const std::string& judge_id, std::string_view declared_path) {
  auto it = instances_.find(judge_id);
  if (it == instances_.end()) return;
  const Instance& judge = it->second;
  if (judge.node_type && judge.node_type->spec && !judge.node_type->spec->judge) {
    record_problem(std::string(declared_path) + ".judges",
                   fmt::format("{} is not a judge: it reports no verdict", judge.uses));
  }
}

}  // namespace zu::core
