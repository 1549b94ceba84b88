// Groups: inline groups (`steps:`), regenerating groups (`steps:` with `regenerate:`, one frame per
// take) and imported workflows (`uses: ./<path>.yaml`, whose `with:` entries are its inputs). A group
// makes no instance of its own: it pushes the frame of its level, which the driver's second pass
// walks, and members are read through that frame.

#include <algorithm>

#include <fmt/format.h>

#include "core/expand/expansion.hpp"
#include "core/expr/eval.hpp"
#include "core/inputs/group_inputs.hpp"
#include "core/inputs/input_ref.hpp"
#include "core/inputs/input_schema.hpp"
#include "core/text/text.hpp"

namespace zu::core {

namespace {

std::unexpected<std::string> group_fail(std::string message) { return std::unexpected(std::move(message)); }

// Group inputs that name files are read through the plan's registry.
class LookupFileBinder final : public FileBinder {
 public:
  // Keeps a bare pointer, so the lookup must outlive the binder; expand_group makes one on the
  // stack for a single bind_group_inputs call.
  explicit LookupFileBinder(NodeTypeLookup& lookup) : lookup_(&lookup) {}
  std::expected<FileRef, std::string> bind(std::string_view text, std::string_view kind) override {
    return lookup_->input_file_ref(text, kind);
  }

 private:
  NodeTypeLookup* lookup_;
};

}  // namespace

// Starts from a copy of the enclosing frame, so takes, variables, inputs, phase and judging carry
// over unless the caller replaces them. Clearing scope_link makes level() return the new frame
// itself, so its expressions see the group's own steps. For path entity['ada'].draw declared as
// entity.draw, the prefixes become "entity['ada'].draw." and "entity.draw.".
FrameRecord Expansion::group_frame_fields(std::size_t base, const std::string& path, const std::string& declared) const {
  FrameRecord fields = frames_[base];
  fields.parent = static_cast<std::uint32_t>(base);
  fields.scope_link.reset();
  fields.path_prefix = path + ".";
  fields.declared_prefix = declared + ".";
  return fields;
}

// A step without `steps` leaves its record untouched, and one with `regenerate` goes to
// expand_regenerating_group. Otherwise one frame is pushed, and its index is stored both in the
// record, for later reads of members, and in group_frames_, for the driver's walk.
void Expansion::expand_inline_group(const StepBuild& build, std::size_t record, std::size_t frame,
                                    const std::string& path) {
  const Step& step = *build.step;
  if (!step.steps) return;
  if (step.regenerate) {
    expand_regenerating_group(build, record, frame, path);
    return;
  }
  FrameRecord fields = group_frame_fields(frame, path, build.declared_path);
  fields.level_steps = step.steps;
  const std::size_t group = push_frame(std::move(fields));
  make_display_scope(group, step, build.declared_path, nullptr, {});
  steps_[record].state = RecordState::InlineGroup;
  steps_[record].extras_for_update().group_frame = group;
  group_frames_.push_back(group);
}

// Pushes one base frame for the level, then one frame per take copied from it. Only the take
// frames enter group_frames_, so members are expanded per take and never in the base frame. With a
// maximum of 4, an `until` that is false at take 1 and true at take 2 gives two takes; one that is
// false and then pending gives all four, with takes 3 and 4 marked maybe.
void Expansion::expand_regenerating_group(const StepBuild& build, std::size_t record, std::size_t frame,
                                          const std::string& path) {
  const Step& step = *build.step;
  const Regeneration& regeneration = *step.regenerate;
  FrameRecord fields = group_frame_fields(frame, path, build.declared_path);
  fields.level_steps = step.steps;
  const std::size_t group = push_frame(std::move(fields));
  steps_[record].state = RecordState::RegeneratingGroup;
  // KeepBest is stored as Continue, which leaves regenerating_member three outcomes to tell apart:
  // fail, skip, or read the last take.
  steps_[record].extras_for_update().exhaustion =
      regeneration.then.kind == ThenKind::KeepBest ? ThenKind::Continue : regeneration.then.kind;
  const std::uint32_t count = regeneration_max(group, regeneration, build.declared_path + ".regenerate");
  const JsonValue until_text(regeneration.until.value_or(""));

  // While an earlier take's `until` is undecided, what decides the later ones is known by its digest.
  std::optional<std::pair<std::string, PendingSet>> undecided;
  bool settled = false;
  // The test against 0 ends the loop when count is 4294967295, where the increment wraps round to
  // 0 and `take <= count` would hold forever.
  for (std::uint32_t take = 1; take <= count && take != 0; ++take) {
    // A true `until` ends the takes. After a pending one the loop runs on to the maximum, because
    // the plan cannot tell yet where the group will stop.
    if (!undecided && settled) break;
    FrameRecord take_fields = frames_[group];
    take_fields.takes.push_back(take);
    // The take whose own `until` is the first to be pending is not marked maybe by it, since that
    // take runs in any case; only the takes after it depend on the answer.
    take_fields.maybe = frames_[group].maybe || undecided.has_value();
    if (regeneration.feedback) {
      // The variables are shared with other frames, so `feedback` is added to a copy. At take 1
      // the name is bound to a missing value rather than left unbound.
      auto variables = std::make_shared<ValueObject>(*take_fields.variables);
      variables->insert_or_assign("feedback", regeneration_feedback(step, path, frames_[group].takes, take));
      take_fields.variables = std::move(variables);
    }
    const std::size_t take_frame = push_frame(std::move(take_fields));
    make_display_scope(take_frame, step, build.declared_path, nullptr, {});
    steps_[record].take_frames.push_back(take_frame);
    group_frames_.push_back(take_frame);

    UntilRecord until;
    // Evaluation stops at the first pending `until`. A failed evaluation is recorded as a problem
    // and goes on as a missing value, so each take still gets exactly one until record.
    if (!undecided) {
      auto value = eval_in_frame(take_frame, until_text);
      if (!value) {
        record_problem(build.declared_path + ".regenerate.until", std::move(value.error()));
        value = Value::missing();
      }
      if (value_has_pending(*value)) {
        PendingSet ids;
        collect_pending_ids(*value, ids);
        until.digest = digest_value(value_to_json(*value, true));
        // Copied here because the next statement moves the ids into `undecided`, from where the
        // later takes copy them.
        until.ids = ids;
        undecided = std::pair{until.digest, std::move(ids)};
      } else {
        until.decided = truthy(*value);
        settled = *until.decided;
      }
    } else {
      // Later takes wait on the same ids, and their digests form a chain. If take 2 is the first
      // pending one, with digest D, take 3 records D as well, take 4 the digest of {"after": D},
      // and take 5 the digest of that one wrapped again.
      until.digest = undecided->first;
      until.ids = undecided->second;
      JsonObject after;
      after.insert_or_assign("after", undecided->first);
      undecided->first = digest_value(JsonValue(std::move(after)));
    }
    steps_[record].extras_for_update().until_records.push_back(std::move(until));
  }
}

// Gives a take the facts of the take before it, as an object keyed by member name. Outer takes
// stay in front: with takes {3} and take 2, results are looked up under takes {3, 1}. A member
// without a known result is left out, and a failed result still contributes its facts.
Value Expansion::regeneration_feedback(const Step& group, const std::string& path,
                                       const std::vector<std::uint32_t>& takes, std::uint32_t take) const {
  if (take <= 1) return Value::missing();
  std::vector<std::uint32_t> previous = takes;
  previous.push_back(take - 1);
  ValueObject out;
  // Set before the search and whatever it finds, because a result that appears later under a
  // matching id would change the feedback too.
  results_read_.all = true;
  for (const auto& [name, declared] : *group.steps) {
    const std::string id = format_instance_id(path + "." + name, previous);
    const KnownResult* best = nullptr;
    std::vector<std::uint32_t> best_takes;
    for (const auto& [known_id, result] : *inputs_.known_results) {
      const bool same = known_id == id;
      // Accepts the same step with further takes behind the wanted ones. The test for a dot keeps
      // an id ending in #2 from matching one ending in #21, while #2.1 does match.
      const bool inner = known_id.size() > id.size() && known_id.starts_with(id) && known_id[id.size()] == '.';
      if (!same && !inner) continue;
      std::optional<InstanceId> known = parse_instance_id(known_id);
      std::vector<std::uint32_t> known_takes = known ? std::move(known->takes) : std::vector<std::uint32_t>{};
      // Takes compare as lists, number by number, so the latest inner take wins: {2, 10} beats {2,
      // 9}, which text order would get wrong. On a tie the later entry wins, and an id that does
      // not parse counts as having no takes, the lowest rank.
      if (!best || !(known_takes < best_takes)) {
        best = &result;
        best_takes = std::move(known_takes);
      }
    }
    if (!best) continue;
    ValueObject facts;
    for (const auto& [fact, value] : best->facts) facts.insert_or_assign(fact, value_from_json(value));
    out.insert_or_assign(name, Value(std::move(facts)));
  }
  return Value(std::move(out));
}

// Climbs from the calling frame to the root frame of its workflow, compares that import's file,
// then goes on from the frame that made the import. If b.yaml imports c.yaml and c.yaml imports
// b.yaml, the walk passes c.yaml and stops with true at b.yaml. A root without an import record
// ends the walk with false. Files are compared as path text, so callers must pass the form kept in
// ImportRecord.
bool Expansion::imports_itself(std::size_t calling_frame, const std::string& file) const {
  std::optional<std::size_t> at = calling_frame;
  while (at) {
    std::size_t f = frames_[*at].level(*at);
    while (frames_[f].parent) {
      const std::size_t parent = *frames_[f].parent;
      f = frames_[parent].level(parent);
    }
    auto it = imports_.find(f);
    if (it == imports_.end()) return false;
    if (it->second.file == file) return true;
    at = it->second.calling_frame;
  }
  return false;
}

// Evaluates the with-entries in the caller's frame, binds them to the imported workflow's declared
// inputs, and pushes a root frame that sees nothing of the caller but those inputs. Bad
// with-entries are recorded as problems and the frame is still pushed, so members can be expanded;
// only a circular import returns early.
void Expansion::expand_group(const StepBuild& build, std::size_t record, std::size_t frame, const std::string& path,
                             const std::shared_ptr<const LoadedWorkflow>& workflow) {
  const Step& step = *build.step;
  const std::string uses = step.uses.value_or("");
  const std::string& declared = build.declared_path;
  if (imports_itself(frame, workflow->path.string())) {
    record_problem(declared, fmt::format("{} refers back to itself", uses));
    // Must directly follow record_problem, since it takes the newest entry of problems_. A refusal
    // already set is left to stand.
    if (!refusal_) type_refusal_ = problems_.back();
    return;
  }

  // The with-entries, each recorded under its name: they are the group's inputs.
  ValueObject values;
  NamedBindings bindings_by_input;
  std::vector<Binding> interface;
  bool refused = false;
  {
    ExpansionFrame scope(*this, frame);
    for (const auto& [name, written] : step.with) {
      push_collecting_record(name);
      ExprResult value = written.is_text() ? eval_template_value(written.as_text(), scope)
                                           : eval_with_value(written, scope);
      // Popped before the error check, so a failing entry cannot leave its record open to collect
      // the reads of whatever is evaluated next.
      ReadRecord recorded = pop_record();
      if (!value) {
        record_problem(declared + ".with", std::move(value.error()));
        refused = true;
        break;
      }
      bindings_by_input.insert_or_assign(name, std::vector<Binding>(recorded.bindings.begin(), recorded.bindings.end()));
      interface.insert(interface.end(), recorded.interface_bindings.begin(), recorded.interface_bindings.end());
      values.insert_or_assign(name, std::move(*value));
    }
    if (!refused) {
      // References to steps are settled over all entries together, after the last record is
      // popped, so what settling reads is not put down to a single input.
      auto settled = settle_step_refs(scope, Value(std::move(values)));
      values = ValueObject{};
      if (!settled) {
        record_problem(declared + ".with", std::move(settled.error()));
        refused = true;
      } else {
        values = std::move(settled->as_object());
      }
    }
  }
  // One bad entry drops all of them, values and bindings alike, so the group never runs on half of
  // its inputs.
  if (refused) {
    values.clear();
    bindings_by_input.clear();
    interface.clear();
  }

  const WorkflowDocument& imported = *workflow->document;
  std::vector<std::string> unknown;
  ValueObject kept;
  for (const auto& [name, value] : values) {
    if (imported.inputs.contains(name)) {
      kept.insert_or_assign(name, value);
    } else {
      unknown.push_back(name);
    }
  }
  // Sorted so that the problems come in name order, whatever order the step wrote its entries in.
  std::sort(unknown.begin(), unknown.end());
  for (const std::string& name : unknown) {
    record_problem(fmt::format("{}.with.{}", declared, name), fmt::format("{} has no input {}", uses, quote(name)));
  }

  Value bound;
  // The schema is cached by the document's address, so several steps importing one loaded document
  // build it once. The empty value only holds the place until it is built below. A failed build is
  // cached too, and each importing step then reports it under its own path.
  auto [schema, fresh] = input_schemas_.try_emplace(&imported, JsonValue());
  if (fresh) {
    HomeRefResolver resolver(inputs_.project->root);
    schema->second = build_input_schema(JsonValue(imported.inputs), &resolver);
  }
  if (!schema->second) {
    record_problem(declared + ".with", schema->second.error().message);
    // With no schema to check against, the values pass through unbound, names the workflow does
    // not declare included.
    bound = Value(std::move(values));
  } else {
    LookupFileBinder binder(*inputs_.types);
    GroupInputs inputs = bind_group_inputs(*schema->second, Value(std::move(kept)), binder);
    for (std::string& error : inputs.errors) record_problem(declared + ".with", std::move(error));
    bound = std::move(inputs.value);
  }

  FrameRecord fields = frames_[frame];
  // Without a parent this frame is a root, which is where the climb in imports_itself stops to
  // look up the import. Takes, phase, maybe and judging stay as copied from the caller.
  fields.parent.reset();
  fields.scope_link.reset();
  fields.path_prefix = path + ".";
  fields.declared_prefix = declared + ".";
  fields.variables = std::make_shared<const ValueObject>();
  fields.variable_bindings.reset();
  fields.variable_interface_bindings.reset();
  fields.inputs_scope.reset();
  // Readers such as group_member dereference level_steps without a test, so a workflow without
  // steps gets an empty map instead of null.
  fields.level_steps = imported.steps ? imported.steps : std::make_shared<const StepMap>();
  fields.workflow = workflow->document;
  fields.inputs = std::make_shared<const ValueObject>(bound.is_object() ? bound.as_object() : ValueObject{});
  fields.input_bindings = std::make_shared<const NamedBindings>(std::move(bindings_by_input));
  const std::size_t group = push_frame(std::move(fields));

  std::vector<Binding> input_bindings;
  // Connections into undeclared names are dropped, because the box has ports only for the inputs
  // its workflow declares.
  for (Binding& binding : interface) {
    if (imported.inputs.contains(binding.target_port)) input_bindings.push_back(std::move(binding));
  }
  make_display_scope(group, step, declared, workflow.get(), std::move(input_bindings));
  // Keyed by the new root frame and holding the caller's, which gives imports_itself its way
  // outwards from any frame inside this import.
  imports_.insert_or_assign(group, ImportRecord{workflow->path.string(), frame});
  steps_[record].state = RecordState::ImportedGroup;
  steps_[record].extras_for_update().group_frame = group;
  steps_[record].extras_for_update().group_workflow = workflow;
  group_frames_.push_back(group);
}

// Resolves `group.field` by expanding the member on demand, so a step can be read before the
// driver's walk reaches it. On an imported group the field `outputs` is taken first and hides a
// step of that name. An inline group hands its judging context on to the member's reference.
ExprResult Expansion::group_member(std::size_t, const StepReference& group, std::string_view field) {
  std::size_t frame = 0;
  JudgingContext judging;
  if (const auto* imported = std::get_if<ImportedGroupReference>(&group)) {
    if (field == "outputs") return imported_outputs(*imported);
    frame = imported->frame;
  } else {
    const auto& inline_group = std::get<InlineGroupReference>(group);
    frame = inline_group.frame;
    judging = inline_group.judging;
  }
  const std::string name(field);
  if (!frames_[frame].level_steps->contains(name)) return group_fail("the group has no step " + quote(name));
  auto record = expand_step(frame, name);
  if (!record) return group_fail(std::move(record.error()));
  return reference_for(frame, *record, std::move(judging));
}

// Evaluates every output in the imported root frame, even if the reader wants just one, and
// reports the bindings under each output's name. An output that fails becomes a problem and reads
// as missing while the others carry on.
ExprResult Expansion::imported_outputs(const ImportedGroupReference& group) {
  const std::shared_ptr<const LoadedWorkflow> workflow = steps_[group.record].extras().group_workflow;
  if (!workflow) return Value::missing();
  const std::size_t root = group.frame;
  ValueObject outputs;
  std::vector<Binding> drawn;
  BindingsReport report;
  report.by_name = true;
  for (const auto& [name, expression] : workflow->document->outputs) {
    // The scope keeps these as its output bindings, whose target is the output port itself.
    push_collecting_record(name);
    auto value = eval_in_frame(root, expression);
    ReadRecord recorded = pop_record();
    if (!value) {
      record_problem("outputs." + name, std::move(value.error()));
      value = Value::missing();
    }
    drawn.insert(drawn.end(), recorded.interface_bindings.begin(), recorded.interface_bindings.end());
    report.bindings.insert_or_assign(name, std::vector<Binding>(recorded.bindings.begin(), recorded.bindings.end()));
    report.interface_bindings.insert_or_assign(
        name, std::vector<Binding>(recorded.interface_bindings.begin(), recorded.interface_bindings.end()));
    outputs.insert_or_assign(name, std::move(*value));
  }
  // A drawn workflow box: its outputs connect inside it, and the reader connects to the box, as a read
  // of the box's inputs does. The reader's own bindings keep the steps the outputs come from, so a
  // reader that cannot draw the box still finds its sources.
  if (const std::shared_ptr<const std::string> scope_id = frames_[root].display_scope) {
    // Assigned rather than appended, so reading the outputs again does not double the connections.
    if (Scope* scope = scope_for_update(*scope_id)) scope->output_bindings = std::move(drawn);
    for (const auto& [name, expression] : workflow->document->outputs)
      report.interface_bindings.insert_or_assign(
          name, std::vector<Binding>{Binding{*scope_id, name, "", SourceKind::ScopeOutput}});
  }
  if (!report.bindings.empty() || !report.interface_bindings.empty()) report_read(std::move(report));
  return Value(std::move(outputs));
}

// Marks the last instance of a regenerating group as failed when the group ends in fail and every
// take was decided and rejected. A single undecided or accepted take rules that out. An instance
// that is not done keeps its state.
void Expansion::fail_exhausted_groups() {
  // Records may be added while the ids are gathered, so each is read by its index afresh.
  for (std::size_t record = 0; record < steps_.size() && !refusal_; ++record) {
    if (steps_[record].state != RecordState::RegeneratingGroup || steps_[record].extras().exhaustion != ThenKind::Fail)
      continue;
    const std::vector<UntilRecord>& untils = steps_[record].extras().until_records;
    // Taken before step_instance_ids is called, since `untils` refers into steps_ and must not be
    // used once records may have been added.
    const std::size_t takes = untils.size();
    if (takes == 0 || !std::all_of(untils.begin(), untils.end(), [](const UntilRecord& until) {
          return until.decided.has_value() && !*until.decided;
        }))
      continue;
    const std::vector<std::string> ids = step_instance_ids(record);
    if (ids.empty()) continue;
    // Its result decides its state here, so a plan that learns it is expanded again.
    results_read_.ids.emplace(ids.back());
    Instance* last = instance_for_update(ids.back());
    if (last == nullptr || last->state != InstanceState::Done) continue;
    last->state = InstanceState::Failed;
    last->reason = takes == 1 ? std::string("the group's one take was rejected")
                              : fmt::format("all {} takes of the group were rejected", takes);
  }
}

// Decides which take a reader of the group sees. The last until record is enough for this: takes
// stop at the first accepted one, and after an undecided one all the rest are undecided.
ExprResult Expansion::regenerating_member(const RegeneratingGroupReference& group, std::string_view field) {
  const std::size_t record = group.record;
  if (steps_[record].take_frames.empty()) return Value::missing();
  const std::size_t last_frame = steps_[record].take_frames.back();
  // Copied out of the record, because the calls below can add records while the answer is still
  // needed.
  const std::optional<UntilRecord> until =
      steps_[record].extras().until_records.empty()
          ? std::nullopt
          : std::optional<UntilRecord>(steps_[record].extras().until_records.back());
  const std::string name(field);
  // Every take declares the same members, so a name no take has is known before any take is judged.
  if (!frames_[last_frame].level_steps->contains(name)) return group_fail("the group has no step " + quote(name));
  auto read_member = [&]() -> ExprResult {
    auto member = expand_step(last_frame, name);
    if (!member) return group_fail(std::move(member.error()));
    return reference_for(last_frame, *member, std::nullopt);
  };
  // While undecided, no take can be named as the final one, so the member is pending on all
  // instances of the group. The member's name is part of the digest, which keeps two members of
  // one group from sharing an identity.
  if (until && !until->decided) {
    const std::vector<std::string> ids = step_instance_ids(record);
    const PendingSet distinct(ids.begin(), ids.end());
    JsonList listed;
    for (const std::string& id : distinct) listed.emplace_back(id);
    JsonObject identity;
    identity.insert_or_assign("regenerating", std::move(listed));
    identity.insert_or_assign("member", name);
    return Value::pending(ValueIdentity{digest_value(JsonValue(std::move(identity))), distinct});
  }
  if (until && *until->decided) return read_member();
  // Reached when the last take was rejected, or when no until record exists yet. Under Fail the
  // value names the same last instance that fail_exhausted_groups marks, and Continue reads the
  // last take despite its rejection.
  switch (steps_[record].extras().exhaustion) {
    case ThenKind::Fail: {
      const std::vector<std::string> ids = step_instance_ids(record);
      return Value::failed(ids.empty() ? std::string("group") : ids.back());
    }
    case ThenKind::Skip: return Value::missing();
    default: return read_member();
  }
}

}  // namespace zu::core
