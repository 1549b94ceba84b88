/*
 * Drives one expansion from the root frame to the finished graph. Steps are expanded on demand and
 * remembered by frame and name, so an expression that reads another step expands it in passing and
 * later readers get the same record. An instance passes its condition and assertions, then its
 * type sends it either to the node pipeline or into a new group frame, whose steps `run` takes up
 * later. Ordinary faults are appended to the problems and expansion goes on; a set `refusal_`
 * makes the steps still to come do nothing and becomes the result of `run`.
 */
#include "core/expand/expansion.hpp"

#include <fmt/format.h>

#include "core/builtins/engine_bodies.hpp"
#include "core/expr/eval.hpp"
#include "core/project/project_paths.hpp"
#include "core/text/text.hpp"

namespace zu::core {

namespace {

// The truth of an `if`: a failed value counts as false there, unlike everywhere else.
bool condition_holds(const Value& v) { return !v.is_failed() && truthy(v); }

// How a false assertion's rendered message reads.
std::string assertion_text(const Value& v) {
  // Text is shown as it stands. A failed or pending value goes to JSON before a plain text form is
  // tried, and JSON also serves for values without such a form.
  if (v.is_text()) return v.as_text();
  if (v.is_failed() || value_has_pending(v)) return canonical_json(value_to_json(v, false));
  if (auto text = value_to_text(v)) return std::move(*text);
  return canonical_json(value_to_json(v, false));
}

}  // namespace

// Each call gets its own Expansion: `run` moves the tables out into the graph, so an object serves
// one run.
Result<ExpandedGraph> expand_workflow(const ExpansionInputs& inputs) { return Expansion(inputs).run(); }

Expansion::Expansion(const ExpansionInputs& inputs) : inputs_(inputs) {}

// Problems are only ever appended here, which lets a checkpoint undo them by cutting the list back
// to its earlier length.
void Expansion::record_problem(std::string where, std::string message) {
  problems_.push_back(Problem{std::move(where), std::move(message)});
}

// The order matters: steps and groups come first, then deferred work, then the checks on exhausted
// groups and rejected takes, and the outputs last, when the steps they read have settled. The
// refusal is looked at again after each stage that may set it.
Result<ExpandedGraph> Expansion::run() {
  const LoadedWorkflow& workflow = *inputs_.workflow;
  const WorkflowDocument& document = *workflow.document;
  workflow_documents_.emplace(workflow.label, std::make_shared<const JsonValue>(workflow.value));

  // The root must be the first frame pushed: the import record, the workflow's assertions and the
  // outputs all address it as frame 0. A document without steps gets an empty map, so the walks
  // below need no null check.
  FrameRecord root;
  root.variables = std::make_shared<const ValueObject>();
  root.level_steps = document.steps ? document.steps : std::make_shared<const StepMap>();
  root.workflow = workflow.document;
  root.inputs = std::make_shared<const ValueObject>(*inputs_.inputs);
  frames_.push_back(std::move(root));
  // Group imports name their file by its normalised path; the root must be named the same way for a
  // workflow that imports itself to be caught at its own step.
  imports_.emplace(
      0, ImportRecord{workflow.path.empty() ? workflow.label : normalize_path(workflow.path).string(),
                      std::nullopt});

  check_assertions(document.assert_, 0, "workflow", std::nullopt, true);

  // Keys first: a step that expands another may not hold an iterator into the map it walks.
  const SharedStepMap level = frames_[0].level_steps;
  for (const auto& [name, step] : *level) {
    if (refusal_) break;
    (void)expand_step(0, name);
  }
  // Indexed, with the size read anew on each pass, because expanding a group's steps can append
  // the frames of groups inside it. The shared pointer to the steps is copied since `frames_` may
  // grow meanwhile.
  for (std::size_t i = 0; i < group_frames_.size() && !refusal_; ++i) {
    const std::size_t frame = group_frames_[i];
    const SharedStepMap steps = frames_[frame].level_steps;
    for (const auto& [name, step] : *steps) {
      if (refusal_) break;
      (void)expand_step(frame, name);
    }
  }
  drain_deferred();
  if (refusal_) return std::unexpected(*refusal_);
  fail_exhausted_groups();
  if (refusal_) return std::unexpected(*refusal_);
  fail_rejected_takes();

  ValueObject outputs;
  for (const auto& [name, expression] : document.outputs) {
    // An output that fails to evaluate is reported and kept as missing, so the graph still lists
    // each declared output.
    auto value = eval_in_frame(0, expression);
    if (!value) {
      record_problem("outputs." + name, std::move(value.error()));
      value = Value::missing();
    }
    outputs.insert_or_assign(name, std::move(*value));
  }
  if (refusal_) return std::unexpected(*refusal_);

  // Scopes learn their nodes only now, when no checkpoint can take instances away again; the lists
  // follow the order of the instances.
  for (const auto& [id, instance] : instances_) {
    if (!instance.scope) continue;
    if (auto it = scopes_.find(*instance.scope); it != scopes_.end()) it.value().nodes.push_back(id);
  }
  for (const PendingRepeat& repeat : pending_) {
    if (!repeat.scope) continue;
    auto it = scopes_.find(*repeat.scope);
    if (it == scopes_.end()) continue;
    auto& list = it.value().pending;
    // Several pending repeats may share a path; the scope lists it once.
    if (std::find(list.begin(), list.end(), repeat.path) == list.end()) list.push_back(repeat.path);
  }

  ExpandedGraph graph;
  graph.scopes.reserve(scopes_.size());
  for (auto& [id, scope] : scopes_) graph.scopes.push_back(std::move(scope));
  graph.instances = std::move(instances_);
  graph.pending = std::move(pending_);
  graph.expansion_problems = std::move(problems_);
  graph.outputs = std::move(outputs);
  graph.workflow_documents = std::move(workflow_documents_);
  graph.types = std::move(types_);
  graph.results_read = std::move(results_read_);
  return graph;
}

// Returns the step's record, expanding the step on first use. Meeting a record still in the
// Expanding state means a cycle: if a reads b and b reads a, the second visit to a gives "a refers
// back to itself".
std::expected<std::size_t, std::string> Expansion::expand_step(std::size_t frame, std::string_view name) {
  frame = frames_[frame].level(frame);
  StepKey key{frame, std::string(name)};
  if (auto it = step_index_.find(key); it != step_index_.end()) {
    const std::size_t record = it->second;
    if (steps_[record].state != RecordState::Expanding) return record;
    flag_snapshots(record);
    return std::unexpected(fmt::format("{}{} refers back to itself", frames_[steps_[record].frame].declared_prefix,
                                       steps_[record].name));
  }
  const std::size_t record = steps_.size();
  StepRecord fresh;
  fresh.name = std::string(name);
  fresh.frame = frame;
  steps_.push_back(std::move(fresh));
  // Logged only while a checkpoint is open, so that restoring it erases the key and the step can
  // be expanded afresh; the record itself stays. The key is entered before the expansion starts,
  // or a cycle would recurse instead of being found.
  if (!checkpoints_.empty()) index_log_.emplace_back(frame, key.name);
  step_index_.emplace(std::move(key), record);
  push_discarding_record();
  // What the nested expansion's own expressions read is theirs, not the referring expression's: the
  // plan must not depend on which step happened to be expanded first.
  std::vector<PendingSet> outer_reads = std::exchange(result_read_sets_, {});
  std::vector<std::uint32_t> outer_phases = std::exchange(pending_read_phases_, {});
  enter_step(frame, name, record);
  // Nothing settled the state, for instance because the step could not be opened. Left at
  // Expanding, it would look like a cycle to the next reader.
  if (steps_[record].state == RecordState::Expanding) steps_[record].state = RecordState::Skipped;
  // Drained before the outer sets come back, so that what the deferred work reads is not charged
  // to the referring expression either.
  drain_deferred();
  result_read_sets_ = std::move(outer_reads);
  pending_read_phases_ = std::move(outer_phases);
  (void)pop_record();
  return record;
}

// Gives nothing when the level has no such step, when the plan is refused, or when too many steps
// are open inside one another. With 2000 already entered the next one is reported as a problem and
// ends up skipped, which also bounds the recursion.
std::optional<StepBuild> Expansion::open_step(std::size_t frame, std::string_view name) {
  const FrameRecord& f = frames_[frame];
  auto it = f.level_steps->find(std::string(name));
  if (it == f.level_steps->end() || refusal_) return std::nullopt;
  std::string declared = f.declared_prefix + std::string(name);
  if (entered_.size() >= kChainLimit) {
    record_problem(std::move(declared),
                   fmt::format("the chain of steps reading each other is longer than {}", kChainLimit));
    return std::nullopt;
  }
  StepBuild build;
  build.name = std::string(name);
  build.declared_path = std::move(declared);
  build.step = it->second;
  build.frame = frame;
  return build;
}

void Expansion::enter_step(std::size_t frame, std::string_view name, std::size_t record) {
  std::optional<StepBuild> build = open_step(frame, name);
  if (!build) return;
  entered_.push_back(record);
  expand_repeat(*build, record);
  entered_.pop_back();
  type_refusal_.reset();
}

void Expansion::expand_instance(const StepBuild& build, std::size_t record) {
  type_refusal_.reset();
  // A full plan is refused already: groups opened past that point would only grow frames and scopes.
  if (refusal_ || plan_full_) return;
  auto prepared = prepare_instance(build, record);
  if (!prepared) return;
  auto [frame, path] = std::move(*prepared);
  // A group counts against the plan's bound as an instance does: groups are opened level by level, so
  // a deep tree of them would grow for long before its first node instance is made.
  if (build.step->steps) {
    // The count includes the group about to be opened: with 10 group frames present, room is asked
    // for 11.
    if (plan_has_room(build, group_frames_.size() + 1)) expand_inline_group(build, record, frame, path);
    return;
  }
  TypeAnswer answer = resolve_step_type(build);
  if (auto* type = std::get_if<std::shared_ptr<const NodeType>>(&answer)) {
    const std::shared_ptr<const NodeType> node_type = *type;
    // While the record is on this stack, `step_instance_ids` knows its list of ids may still be
    // growing.
    instantiating_.push_back(record);
    // From here on a reference back to this step finds its record instead of the cycle error,
    // since the state is no longer Expanding.
    steps_[record].state = RecordState::Node;
    run_node_pipeline(build, record, frame, path, node_type);
    instantiating_.pop_back();
    // Only after the pop, so that deferred work sees this step as fully built.
    drain_deferred();
  } else if (auto* group = std::get_if<std::shared_ptr<const LoadedWorkflow>>(&answer)) {
    const std::shared_ptr<const LoadedWorkflow> workflow = *group;
    if (plan_has_room(build, group_frames_.size() + 1)) expand_group(build, record, frame, path, workflow);
  }
}

// Gives the frame and path to build in, or nothing when the step is skipped. The condition comes
// first, so a step switched off by it never has its assertions checked.
std::optional<std::pair<std::size_t, std::string>> Expansion::prepare_instance(const StepBuild& build,
                                                                               std::size_t record) {
  std::size_t frame = make_instance_frame(build);
  std::string path = frames_[build.frame].path_prefix + build.name + build.suffix;
  const Step& step = *build.step;
  if (step.if_) {
    const std::string where = build.declared_path + ".if";
    auto value = eval_in_frame(frame, *step.if_);
    if (!value) {
      record_problem(where, std::move(value.error()));
      value = Value::missing();
    }
    // The condition can't be decided yet, so the instance is planned all the same, in a maybe
    // frame laid over its own.
    if (value_has_pending(*value)) {
      frame = push_maybe_frame(frame);
    } else if (!condition_holds(*value)) {
      steps_[record].state = RecordState::Skipped;
      return std::nullopt;
    }
  }
  if (!check_assertions(step.assert_, frame, build.declared_path, std::nullopt)) {
    steps_[record].state = RecordState::Skipped;
    return std::nullopt;
  }
  return std::pair{frame, std::move(path)};
}

// An empty answer means the reason is already noted, as a problem of this step or as the refusal
// of the whole expansion. A lock problem or a builtin without an implementation is recorded too,
// but the type is still returned and the instance gets built.
Expansion::TypeAnswer Expansion::resolve_step_type(const StepBuild& build) {
  if (refusal_) return std::monostate{};
  const std::string uses = build.step->uses.value_or("");
  UsesResolution resolution = inputs_.types->resolve_uses(uses);
  if (auto* refused = std::get_if<UsesRefused>(&resolution)) {
    record_problem(build.declared_path, std::move(refused->message));
    // Keeps a copy of the problem just recorded; it is cleared when the next instance starts or
    // the step is left.
    if (!refusal_) type_refusal_ = problems_.back();
    return std::monostate{};
  }
  if (auto* workflow = std::get_if<std::shared_ptr<const LoadedWorkflow>>(&resolution)) {
    const LoadedWorkflow& loaded = **workflow;
    if (!workflow_documents_.contains(loaded.label)) {
      workflow_documents_.emplace(loaded.label, std::make_shared<const JsonValue>(loaded.value));
    }
    return *workflow;
  }
  if (auto* type = std::get_if<std::shared_ptr<const NodeType>>(&resolution)) {
    if (!types_.contains(uses)) types_.emplace(uses, *type);
    if ((*type)->lock_problem) record_problem(build.declared_path, *(*type)->lock_problem);
    if (const auto* builtin = std::get_if<BuiltinOrigin>(&(*type)->origin);
        builtin && lacks_implementation((*type)->body, builtin->name))
      record_problem(build.declared_path, (*type)->uses + " has no implementation yet");
    return *type;
  }
  // The registry itself failed, which is no fault of this step: the error ends the expansion, and
  // the first one is kept.
  if (!refusal_) refusal_ = std::get<ErrorRecord>(std::move(resolution));
  return std::monostate{};
}

// False only when an assertion that read results fails and asks to skip. The loop doesn't stop at
// a failure, so several false assertions are each dealt with.
bool Expansion::check_assertions(const std::vector<Assertion>& assertions, std::size_t frame,
                                 std::string_view label, const std::optional<std::string>& instance_id,
                                 bool whole_workflow) {
  bool answer = true;
  for (std::size_t i = 0; i < assertions.size(); ++i) {
    const Assertion& assertion = assertions[i];
    const std::string where = fmt::format("{}.assert[{}]", label, i);
    PendingSet reads;
    const Value value = eval_recorded(frame, assertion.check, where, reads);
    // Not decidable yet, so it counts neither way. The instance takes on what the check waits for,
    // except its own id, as it can't wait for itself.
    if (value_has_pending(value)) {
      if (instance_id) {
        if (Instance* instance = instance_for_update(*instance_id)) {
          PendingSet waits;
          collect_pending_ids(value, waits);
          waits.erase(*instance_id);
          instance->read_set.insert(waits.begin(), waits.end());
        }
      }
      continue;
    }
    if (truthy(value)) continue;
    auto rendered = eval_in_frame(frame, JsonValue(assertion.message));
    if (!rendered) {
      record_problem(where, std::move(rendered.error()));
      rendered = Value::missing();
    }
    std::string text = assertion_text(*rendered);
    // A check that read no results is false whatever a run produces, so it is a problem of the
    // plan. One that did read results marks its instance instead, as absent or failed; the
    // workflow's own assertions have no instance and report a problem if they are set to fail.
    if (reads.empty() || (whole_workflow && assertion.on_fail == AssertionFailure::Fail)) {
      record_problem(where, std::move(text));
    } else if (instance_id) {
      if (Instance* instance = instance_for_update(*instance_id)) {
        instance->state =
            assertion.on_fail == AssertionFailure::Skip ? InstanceState::Absent : InstanceState::Failed;
        instance->reason = std::move(text);
      }
    }
    if (!reads.empty() && assertion.on_fail == AssertionFailure::Skip) answer = false;
  }
  return answer;
}

// Evaluates with a read set of its own and adds what was read to `reads`. An error becomes a
// problem at `where` and a missing value, so callers always get a value.
Value Expansion::eval_recorded(std::size_t frame, const JsonValue& expression, std::string_view where,
                               PendingSet& reads) {
  result_read_sets_.emplace_back();
  pending_read_phases_.push_back(0);
  auto value = eval_in_frame(frame, expression);
  PendingSet popped = std::move(result_read_sets_.back());
  result_read_sets_.pop_back();
  last_pending_read_phase_ = pending_read_phases_.back();
  pending_read_phases_.pop_back();
  // The enclosing expression has read these results as well. This copy must come before the merge
  // below, which moves the elements out of `popped`.
  if (!result_read_sets_.empty()) result_read_sets_.back().insert(popped.begin(), popped.end());
  if (!pending_read_phases_.empty())
    pending_read_phases_.back() = std::max(pending_read_phases_.back(), last_pending_read_phase_);
  reads.merge(popped);
  if (!value) {
    // A value refused for the plan's bound refuses its step, which says so once.
    if (!(binding_ && value_overflow_)) record_problem(std::string(where), std::move(value.error()));
    return Value::missing();
  }
  return std::move(*value);
}

// A text is evaluated as one template, other JSON with the templates inside it. Step references in
// the result are settled before it is handed out.
ExprResult Expansion::eval_in_frame(std::size_t frame, const JsonValue& expression) {
  ExpansionFrame scope(*this, frame);
  ExprResult value = expression.is_text() ? eval_template_value(expression.as_text(), scope, &templates_)
                                          : eval_with_value(expression, scope, &templates_);
  if (!value) return value;
  return settle_step_refs(scope, std::move(*value));
}

// The way to change an instance in place; null for an unknown id. With a checkpoint taken at 5
// instances, a change at position 3 logs the old copy first, while one at position 5 needs none,
// as restoring removes that instance. Repeated changes log repeatedly, and undoing them in reverse
// ends at the oldest copy.
Instance* Expansion::instance_for_update(std::string_view id) {
  auto it = instances_.find(id);
  if (it == instances_.end()) return nullptr;
  state_changed();
  const auto position = static_cast<std::size_t>(it - instances_.begin());
  if (!checkpoints_.empty() && position < checkpoints_.back().instances) {
    undo_.emplace_back(position, it->second);
  }
  return &it.value();
}

// Record numbers only grow, so a snapshot with `first_record` 4 is flagged by record 6, made
// since, but not by record 3.
void Expansion::flag_snapshots(std::size_t record) {
  for (ContextSnapshot& snapshot : snapshots_) {
    if (record >= snapshot.first_record) snapshot.self_reference = true;
  }
}

// Collects the ids of the step's own instances, then those of its items, its group and its takes,
// recursively. It may expand steps that nobody has read yet, so ids and items are copied out
// before `steps_` can grow.
std::vector<std::string> Expansion::step_instance_ids(std::size_t record) {
  {
    const StepRecord& r = steps_[record];
    const bool building = std::find(instantiating_.begin(), instantiating_.end(), record) != instantiating_.end();
    // The step is still being built and has fewer ids than expected, so the list returned is
    // incomplete; the snapshots concerned are told.
    if (building && r.ids.size() < r.expected_count()) flag_snapshots(record);
  }
  std::vector<std::string> ids = steps_[record].ids;
  const auto items = steps_[record].extras().items;
  for (const auto& [key, item] : items) {
    auto more = step_instance_ids(item);
    ids.insert(ids.end(), more.begin(), more.end());
  }
  std::vector<std::size_t> bodies;
  if (const auto group = steps_[record].extras().group_frame) bodies.push_back(*group);
  bodies.insert(bodies.end(), steps_[record].take_frames.begin(), steps_[record].take_frames.end());
  for (std::size_t body : bodies) {
    const SharedStepMap level = frames_[body].level_steps;
    std::vector<std::size_t> records;
    for (const auto& [name, step] : *level) {
      // A step that refers back to itself gives no record and is passed over. The whole body is
      // expanded before any ids are gathered from it.
      if (auto r = expand_step(body, name)) records.push_back(*r);
    }
    for (std::size_t r : records) {
      auto more = step_instance_ids(r);
      ids.insert(ids.end(), more.begin(), more.end());
    }
  }
  return ids;
}

// Searches from the innermost level outwards, so a step inside a group hides one of the same name
// outside it. Nothing is returned once the root has been searched.
std::optional<std::size_t> Expansion::find_step_level(std::size_t frame, std::string_view name) const {
  std::size_t f = frames_[frame].level(frame);
  const std::string key(name);
  while (true) {
    if (frames_[f].level_steps->contains(key)) return f;
    if (!frames_[f].parent) return std::nullopt;
    const std::size_t parent = *frames_[f].parent;
    f = frames_[parent].level(parent);
  }
}

const KnownResult* Expansion::known_result(std::string_view id) const {
  // The id is noted even when there is no result: a result arriving later could change what was
  // expanded here, and `settle_known_results` must then answer false.
  if (results_read_.ids.find(id) == results_read_.ids.end()) results_read_.ids.emplace(id);
  auto it = inputs_.known_results->find(id);
  return it == inputs_.known_results->end() ? nullptr : &it->second;
}

// Looks up a result without noting it as read, so that its later arrival alone doesn't force a new
// expansion. While sampling, the lookup is noted like others.
const KnownResult* Expansion::own_result(std::string_view id) const {
  if (sampling_) return known_result(id);
  auto it = inputs_.known_results->find(id);
  return it == inputs_.known_results->end() ? nullptr : &it->second;
}

// No takes file and a path absent from it both give nothing, which callers can tell from a
// recorded take 0.
std::optional<std::uint32_t> Expansion::recorded_take(std::string_view path) const {
  if (!inputs_.takes) return std::nullopt;
  auto it = inputs_.takes->find(std::string(path));
  if (it == inputs_.takes->end()) return std::nullopt;
  return it->second.take;
}

// The name alone is not enough: the type must be a builtin without a source of its own.
bool Expansion::is_select_type(const NodeType& type) {
  const auto* origin = std::get_if<BuiltinOrigin>(&type.origin);
  return origin && !type.source && engine_body_named(origin->name) == EngineBody::Select;
}

}  // namespace zu::core
