// What the expansion scope answers: bare names, step references and their members, and references
// used where a value is needed. A reference to a step not expanded yet expands it on the spot.

#include <fmt/format.h>

#include "core/expand/expansion.hpp"
#include "core/expr/eval.hpp"
#include "core/text/text.hpp"

namespace zu::core {

namespace {

// Turns names and member accesses into values by way of a table of step references, where a step
// value is just an index into references_. lookup_name makes the first reference or value,
// resolve_reference then answers each field according to the kind of reference, and the
// resolve_step functions serve uses that need a plain value. Steps found by name go through
// expand_referenced_step, make_reference and reference_for, which turns the state of a step record
// into a reference, a missing or pending value, or an error. Along the way, reads are reported to
// the sinks, the result read sets and the pending read phases, all shared with the evaluation in
// progress.
std::unexpected<std::string> fail_text(std::string message) { return std::unexpected(std::move(message)); }

// The digest covers the identity object and not the waits, so equal identities give equal digests
// whatever they wait on.
Value pending_of(JsonObject identity, PendingSet waits) {
  return Value::pending(ValueIdentity{digest_value(JsonValue(std::move(identity))), std::move(waits)});
}

}  // namespace

namespace {

// The number comes first, so a colon in the name cannot blur the two parts: judging take 2 of
// check gives 2:check, and no judging gives a dash.
std::string judging_key(const JudgingContext& judging) {
  return judging ? fmt::format("{}:{}", judging->second, judging->first) : std::string("-");
}

// What a reference names, for those that name a step; none for the ones that carry values of their own
// (picked results, collections), which `==` compares by those values.
std::optional<std::string> naming_key(const StepReference& reference) {
  return std::visit(
      [](const auto& r) -> std::optional<std::string> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, NodeReference>) {
          // The leading word keeps kinds apart that share a record number. Record 4 without
          // judging gives "node 4 false 0".
          return fmt::format("node {} {} {}", r.record, r.judging, r.take);
        } else if constexpr (std::is_same_v<R, RepeatReference>) {
          return fmt::format("repeat {} {}", r.record, judging_key(r.judging));
        } else if constexpr (std::is_same_v<R, InlineGroupReference>) {
          return fmt::format("inline {} {} {}", r.record, r.frame, judging_key(r.judging));
        } else if constexpr (std::is_same_v<R, ImportedGroupReference>) {
          return fmt::format("imported {} {}", r.record, r.frame);
        } else if constexpr (std::is_same_v<R, RegeneratingGroupReference>) {
          return fmt::format("regenerating {} {}", r.record, judging_key(r.judging));
        } else if constexpr (std::is_same_v<R, StepsReference>) {
          return fmt::format("steps {}", r.frame);
        } else if constexpr (std::is_same_v<R, LetReference>) {
          return fmt::format("let {}", r.frame);
        } else {
          return std::nullopt;
        }
      },
      reference);
}

}  // namespace

// Naming the same thing twice returns the same handle, so handles can be compared by index. A
// reference without a key is appended each time and gets a new index.
Value Expansion::add_reference(StepReference reference) {
  std::optional<std::string> key = naming_key(reference);
  if (key) {
    if (auto it = naming_references_.find(*key); it != naming_references_.end())
      return Value::step(StepHandle{it->second});
  }
  references_.push_back(std::move(reference));
  if (key) naming_references_.emplace(std::move(*key), references_.size() - 1);
  return Value::step(StepHandle{references_.size() - 1});
}

// The last field is the number of items, filled in for repeats and collections alone. An index
// outside the table throws from at().
ReferenceInfo Expansion::reference_info(std::size_t reference) const {
  const StepReference& r = references_.at(reference);
  if (std::holds_alternative<InlineGroupReference>(r) || std::holds_alternative<ImportedGroupReference>(r)) {
    return {ReferenceKind::Group, 0, std::nullopt};
  }
  if (const auto* steps = std::get_if<StepsReference>(&r)) return {ReferenceKind::FrameSteps, steps->frame, std::nullopt};
  if (const auto* repeat = std::get_if<RepeatReference>(&r)) {
    return {ReferenceKind::Other, 0, steps_[repeat->record].extras().items.size()};
  }
  if (const auto* every = std::get_if<EveryReference>(&r)) return {ReferenceKind::Other, 0, every->entries.size()};
  return {ReferenceKind::Other, 0, std::nullopt};
}

ExprResult Expansion::lookup_name(std::size_t frame, std::string_view name) {
  const FrameRecord& f = frames_[frame];
  // Variables are tried first, so a variable called steps or inputs hides the built-in name.
  if (const Value* variable = f.variable(name)) {
    Value copy = *variable;
    // by_name stays off here: a member of a variable, as in item.width, still carries all the
    // bindings of item.
    BindingsReport report;
    const std::string key(name);
    if (f.variable_bindings) {
      if (auto it = f.variable_bindings->find(key); it != f.variable_bindings->end()) {
        report.bindings.insert_or_assign(key, it->second);
      }
    }
    if (f.variable_interface_bindings) {
      if (auto it = f.variable_interface_bindings->find(key); it != f.variable_interface_bindings->end()) {
        report.interface_bindings.insert_or_assign(key, it->second);
      }
    }
    if (!report.bindings.empty() || !report.interface_bindings.empty()) report_read(std::move(report));
    return copy;
  }
  if (name == "let") return add_reference(LetReference{frame});
  if (name == "steps") return add_reference(StepsReference{frame});
  if (name == "inputs") {
    Value inputs(*f.inputs);
    BindingsReport report;
    // Lets a following segment narrow the report: inputs.width keeps the bindings of width and
    // drops those of other inputs.
    report.by_name = true;
    if (f.input_bindings) report.bindings = *f.input_bindings;
    if (f.inputs_scope && f.workflow) {
      for (const auto& [input, declaration] : f.workflow->inputs) {
        // The target port is left blank because apply_report fills in the label of the record that
        // receives the binding.
        report.interface_bindings[input].push_back(Binding{*f.inputs_scope, input, "", SourceKind::ScopeInput});
      }
    }
    if (!report.bindings.empty() || !report.interface_bindings.empty()) report_read(std::move(report));
    return inputs;
  }
  if (name == "tables") {
    // Tables are converted from JSON once per workflow and kept under its pointer; later lookups
    // copy the converted object.
    auto [it, fresh] = tables_.try_emplace(f.workflow.get());
    if (fresh) {
      for (const auto& [table, value] : f.workflow->tables) it->second.insert_or_assign(table, value_from_json(value));
    }
    return Value(it->second);
  }
  return fail_text(unknown_name_message(name));
}

ExprResult Expansion::expand_referenced_step(std::size_t steps_frame, std::string_view name) {
  // The search below moves f outwards, but the judging context belongs to the frame that wrote the
  // reference, so that one is kept for make_reference.
  const std::size_t referring = steps_frame;
  std::size_t f = frames_[steps_frame].level(steps_frame);
  const std::string key(name);
  while (true) {
    // The nearest level that declares the name wins. Each miss moves to the level of the parent
    // frame, and the search ends with an error at a frame without a parent.
    if (frames_[f].level_steps->contains(key)) {
      auto record = expand_step(f, name);
      if (!record) return fail_text(std::move(record.error()));
      return make_reference(referring, *record);
    }
    if (!frames_[f].parent) return fail_text(no_step_message(name));
    const std::size_t parent = *frames_[f].parent;
    f = frames_[parent].level(parent);
  }
}

ExprResult Expansion::make_reference(std::size_t referring_frame, std::size_t record) {
  JudgingContext judging;
  const FrameRecord& f = frames_[referring_frame];
  // Judging is passed on only when the judged step is declared at the referring frame's own level;
  // a reference from a deeper level gets none.
  if (f.judging && frames_[f.level(referring_frame)].level_steps->contains(f.judging->first))
    judging = *f.judging;
  return reference_for(referring_frame, record, std::move(judging));
}

ExprResult Expansion::reference_for(std::size_t scope_frame, std::size_t record, JudgingContext judging) {
  // The judged name must lead to this very record. If the scope judges draw and the reference
  // names another node step, judging is dropped and the node gets take 0 with no explicit pick.
  if (judging && steps_[record].state == RecordState::Node) {
    const std::size_t level = frames_[scope_frame].level(scope_frame);
    if (!frames_[level].level_steps->contains(judging->first)) {
      judging.reset();
    } else {
      const std::string judged = judging->first;
      auto same = expand_step(level, judged);
      if (!same) return fail_text(std::move(same.error()));
      if (*same != record) judging.reset();
    }
  }
  // Bound after the expand_step call above, which can add to steps_ and change record states.
  StepRecord& r = steps_[record];
  switch (r.state) {
    case RecordState::Expanding:
      flag_snapshots(record);
      return fail_text("a step refers back to itself");
    case RecordState::Skipped: return Value::missing();
    case RecordState::Node: {
      const bool building = std::find(instantiating_.begin(), instantiating_.end(), record) != instantiating_.end();
      // A step may be named while it is being instantiated once all its takes exist. With three
      // expected and one made, it would be reading takes still to come, so that is a cycle.
      if (building && r.ids.size() < r.expected_count()) {
        flag_snapshots(record);
        return fail_text(fmt::format("{}{} refers back to itself", frames_[r.frame].declared_prefix, r.name));
      }
      NodeReference node;
      node.record = record;
      node.judging = judging && judging->first == r.name;
      node.take = judging ? judging->second : 0;
      return add_reference(node);
    }
    case RecordState::Repeat: return add_reference(RepeatReference{judging, record});
    case RecordState::DeferredRepeat:
      if (!r.extras().pending_identity) return Value::missing();
      // Raises the phase noted for the current evaluation, so that a repeat over this value is
      // placed after the pending one. A noted phase of 1 and a pending phase of 3 leave 3.
      if (!pending_read_phases_.empty())
        pending_read_phases_.back() = std::max(pending_read_phases_.back(), r.extras().pending_phase);
      return Value::pending(*r.extras().pending_identity);
    case RecordState::InlineGroup:
      if (!r.extras().group_frame) return Value::missing();
      return add_reference(InlineGroupReference{judging, record, *r.extras().group_frame});
    case RecordState::ImportedGroup:
      if (!r.extras().group_frame) return Value::missing();
      return add_reference(ImportedGroupReference{record, *r.extras().group_frame});
    case RecordState::RegeneratingGroup: return add_reference(RegeneratingGroupReference{judging, record});
  }
  return Value::missing();
}

// Picks a take first, then reads it. The pick is either an instance id, whose state and known
// result decide the answer, or a value that stands in for one: pending, failed or missing.
ExprResult Expansion::node_member(const NodeReference& node, std::string_view field) {
  // The take is forced only for the judged step itself; otherwise pick_take gets no number and
  // chooses.
  const std::optional<std::uint32_t> explicit_take =
      node.judging ? std::optional<std::uint32_t>(node.take) : std::nullopt;
  if (field == "take") return picked_take_number(node.record, explicit_take);
  if (field != "outputs" && field != "facts") return fail_text("a step has outputs, facts and take, not " + quote(field));
  const bool facts = field == "facts";
  // What pick_take reads while choosing must not show up as bindings of the reader, so a
  // discarding record covers the collecting one for that call.
  push_discarding_record();
  PickResult pick = pick_take(node.record, explicit_take);
  (void)pop_record();

  // Output names come from the declared ports, so they are known before a run; fact names exist
  // only once there is a result. An unknown instance is still reported, with no names.
  auto report = [&](const std::string& id) {
    auto it = instances_.find(id);
    InstanceReadReport read;
    read.id = id;
    read.facts = facts;
    if (it != instances_.end() && it->second.node_type) {
      const NodeType& type = *it->second.node_type;
      read.select = !facts && is_select_type(type);
      if (facts) {
        if (const KnownResult* result = known_result(id)) {
          for (const auto& [name, fact] : result->facts) read.names.push_back(name);
        }
      } else if (type.spec) {
        for (const auto& [port, port_type] : type.spec->outputs) read.names.push_back(port);
      }
    }
    report_read(std::move(read));
  };

  if (auto* chosen = std::get_if<std::string>(&pick)) {
    const std::string id = *chosen;
    report(id);
    auto it = instances_.find(id);
    if (it == instances_.end()) return Value::missing();
    const Instance& instance = it->second;
    if (instance.state == InstanceState::Blocked) return Value::failed(id);
    if (const KnownResult* result = known_result(id)) {
      // Noted before the failure check, because a failed result was read just as much as a
      // successful one.
      if (!result_read_sets_.empty()) result_read_sets_.back().insert(id);
      if (result->failed()) return Value::failed(id);
      if (result->outcome != ResultOutcome::Succeeded) return Value::missing();
      if (facts) {
        ValueObject out;
        for (const auto& [name, fact] : result->facts) out.insert_or_assign(name, value_from_json(fact));
        return Value(std::move(out));
      }
      // While candidates are gathered, a take that was rejected, or whose judge failed, counts as
      // missing even though its own result succeeded.
      if (select_candidates_) {
        const TakeVerdict verdict = take_verdict(id);
        if (verdict == TakeVerdict::Rejected || verdict == TakeVerdict::JudgeFailed) return Value::missing();
      }
      if (instance.node_type && is_select_type(*instance.node_type)) {
        auto value = result->outputs.find("value");
        // Wrapped as a reference so that resolve_step_result can settle step values inside it when
        // a plain value is needed.
        return add_reference(PickedReference{value == result->outputs.end() ? Value::missing() : value->second});
      }
      ValueObject out;
      if (instance.node_type && instance.node_type->spec) {
        // Optional ports start as missing and real outputs then overwrite them, so the order
        // matters. An optional mask the result lacks reads as missing, while a required port it
        // lacks stays out of the object.
        for (const auto& [port, type] : instance.node_type->spec->outputs) {
          if (type.optional) out.insert_or_assign(port, Value::missing());
        }
      }
      for (const auto& [name, value] : result->outputs) out.insert_or_assign(name, value);
      return Value(std::move(out));
    }
    // Tested after the known result, so an absent instance that has one is still read from it.
    if (instance.state == InstanceState::Absent) return Value::missing();
    JsonObject identity;
    identity.insert_or_assign("result", instance.identity.value_or(instance.id));
    // Keeps the pending outputs and the pending facts of one instance under different digests.
    identity.insert_or_assign("what", std::string(field));
    PendingSet waits{instance.id};
    // The value also waits on the instances that judge this one.
    waits.insert(instance.judged_by.begin(), instance.judged_by.end());
    Value outputs = pending_of(std::move(identity), std::move(waits));
    if (!facts && instance.node_type) remember_pending_outputs(outputs, instance.node_type->spec);
    return outputs;
  }
  Value value = std::get<Value>(std::move(pick));
  if (value.is_pending()) {
    JsonObject identity;
    // Built on the digest of the pending pick, so the same undecided pick and field give the same
    // digest again.
    identity.insert_or_assign("of", value.as_pending().digest);
    identity.insert_or_assign("what", std::string(field));
    Value outputs = pending_of(std::move(identity), value.as_pending().pending);
    // Every take of a step is of one type.
    if (!facts) {
      for (const std::string& id : steps_[node.record].ids) {
        if (auto it = instances_.find(id); it != instances_.end() && it->second.node_type) {
          remember_pending_outputs(outputs, it->second.node_type->spec);
          break;
        }
      }
    }
    return outputs;
  }
  if (value.is_failed()) {
    // A failed value may carry an instance id as its message. When it does, the read is reported
    // and its failed result noted, as for a directly chosen take.
    const std::string id = value.failed_message();
    if (instances_.contains(id)) {
      report(id);
      if (const KnownResult* result = known_result(id); result && result->failed() && !result_read_sets_.empty()) {
        result_read_sets_.back().insert(id);
      }
    }
  }
  return value;
}

// Keyed by digest, so any copy of the pending value finds its spec. The first spec stays, and a
// null one is not stored.
void Expansion::remember_pending_outputs(const Value& outputs, const std::shared_ptr<const NodeSpec>& spec) {
  if (spec) pending_outputs_.try_emplace(outputs.as_pending().digest, spec);
}

std::expected<void, std::string> Expansion::check_pending_member(const Value& pending, std::string_view name) {
  auto it = pending_outputs_.find(pending.as_pending().digest);
  // A digest nobody remembered has no known ports, so the name passes unchecked.
  if (it == pending_outputs_.end()) return {};
  const NodeSpec& spec = *it->second;
  // With ports image and mask, asking for size fails with a message that lists both, before any
  // result exists.
  if (spec.outputs.contains(name)) return {};
  if (spec.outputs.empty()) return fail_text(fmt::format("no field {}; {} has no outputs", quote(name), spec.name));
  std::string ports;
  for (const auto& [port, type] : spec.outputs) {
    if (!ports.empty()) ports += ", ";
    ports += quote(port);
  }
  return fail_text(fmt::format("no field {}; the outputs of {} are {}", quote(name), spec.name, ports));
}

// Evaluates a let entry in its own frame and keeps the value for as long as state_epoch_ stands
// still. A kept value must also hand on the reads its evaluation made, or a second reader would
// lose its dependencies.
ExprResult Expansion::let_member(const LetReference& let, std::string_view field) {
  const FrameRecord& f = frames_[let.frame];
  auto it = f.workflow->let.find(std::string(field));
  if (it == f.workflow->let.end()) return fail_text(fmt::format("no let.{}", field));
  // The frame number is part of the guard, so a let of the same name in another frame is not taken
  // for a cycle.
  std::string guard = fmt::format("{}:{}", let.frame, field);
  if (std::find(let_guard_.begin(), let_guard_.end(), guard) != let_guard_.end()) {
    return fail_text(fmt::format("let.{} refers back to itself", field));
  }
  // A select step's candidates and a sample item read results their own way.
  std::string key = guard;
  // These modes can give the same expression another value, so each combination is kept under a
  // key of its own.
  if (select_candidates_) key += " candidates";
  if (sampling_) key += " sample";
  if (let_values_epoch_ == state_epoch_) {
    if (auto kept = let_values_.find(key); kept != let_values_.end()) {
      replay_let_reads(kept->second, true);
      return kept->second.value;
    }
  }
  // Compared after evaluation: if the state moved meanwhile, the value may rest on the old state
  // and is returned but not kept.
  const std::uint64_t epoch = state_epoch_;
  const JsonValue expression = it->second;
  // What the evaluation reads is gathered apart and then handed on as it would have been without, so
  // that a later reference can hand on the same.
  open_reference_frame();
  result_read_sets_.emplace_back();
  pending_read_phases_.push_back(0);
  // Errors come back in value rather than by an early return, so each push here meets its pop
  // below.
  let_guard_.push_back(std::move(guard));
  ExpansionFrame scope(*this, let.frame);
  ExprResult value = expression.is_text() ? eval_template_value(expression.as_text(), scope)
                                          : eval_with_value(expression, scope);
  let_guard_.pop_back();
  LetValue kept;
  kept.result_reads = std::move(result_read_sets_.back());
  result_read_sets_.pop_back();
  kept.pending_phase = pending_read_phases_.back();
  pending_read_phases_.pop_back();
  const bool keep = value && epoch == state_epoch_;
  // Copied before the frame closes, since closing moves the sink away.
  if (keep) kept.reports = sinks_.back().reports;
  close_reference_frame(true);
  // Closing the frame has already passed on the reports, so only the result reads and the phase
  // are left to hand over.
  replay_let_reads(kept, false);
  if (keep) {
    kept.bytes = value_bytes(*value) + sizeof(LetValue);  // a count of small values is bounded too
    kept.value = *value;
    keep_let_value(std::move(key), std::move(kept));
  }
  return value;
}

void Expansion::replay_let_reads(const LetValue& value, bool reports) {
  if (reports) {
    // Opening and closing a frame sends the saved reports the way fresh ones go: into the
    // enclosing sink, where a later segment can narrow them, or to the record.
    open_reference_frame();
    sinks_.back().reports = value.reports;
    close_reference_frame(true);
  }
  if (!result_read_sets_.empty())
    result_read_sets_.back().insert(value.result_reads.begin(), value.result_reads.end());
  if (!pending_read_phases_.empty())
    pending_read_phases_.back() = std::max(pending_read_phases_.back(), value.pending_phase);
}

void Expansion::keep_let_value(std::string key, LetValue value) {
  // Values the bound on step values keeps, twice over: the latest ones, which a chain names again next.
  constexpr std::uint64_t kKeptBytes = 2 * kPlanWithBytesLimit;
  // A new epoch makes all kept values stale, so the values, their order and the byte count are
  // reset together.
  if (let_values_epoch_ != state_epoch_) {
    let_values_.clear();
    let_order_.clear();
    let_bytes_ = 0;
    let_values_epoch_ = state_epoch_;
  }
  // Without this, one oversized value would push out all the others and still not fit.
  if (value.bytes > kKeptBytes) return;
  // Drops the oldest first. With a bound of 10 and values of 4 and 5 bytes kept, adding 3 removes
  // the 4 and leaves 8.
  while (!let_order_.empty() && let_bytes_ + value.bytes > kKeptBytes) {
    auto oldest = let_values_.find(let_order_.front());
    if (oldest != let_values_.end()) {
      let_bytes_ -= oldest->second.bytes;
      let_values_.erase(oldest);
    }
    let_order_.pop_front();
  }
  // The bytes of a value about to be replaced come off first, or they would be counted twice.
  if (auto same = let_values_.find(key); same != let_values_.end()) let_bytes_ -= same->second.bytes;
  let_bytes_ += value.bytes;
  let_order_.push_back(key);
  let_values_.insert_or_assign(std::move(key), std::move(value));
}

ExprResult Expansion::resolve_reference(std::size_t frame, std::size_t reference, std::string_view field) {
  // A copy: resolving may append to the table.
  StepReference r = references_.at(reference);
  ExpansionFrame scope(*this, frame);
  return std::visit(
      [&](auto& ref) -> ExprResult {
        using R = std::decay_t<decltype(ref)>;
        if constexpr (std::is_same_v<R, NodeReference>) {
          return node_member(ref, field);
        } else if constexpr (std::is_same_v<R, RepeatReference>) {
          if (field != "outputs" && field != "facts") {
            return fail_text("pick one instance with [key], or every one with .*");
          }
          // A bare outputs or facts on a repeat reads that field from every item: the repeat
          // becomes a collection first, then the field is applied to it.
          auto every = resolve_step_path(frame, reference);
          if (!every) return every;
          return apply_field(std::move(*every), field, scope);
        } else if constexpr (std::is_same_v<R, InlineGroupReference> || std::is_same_v<R, ImportedGroupReference>) {
          return resolve_instance_ref(frame, reference, field);
        } else if constexpr (std::is_same_v<R, StepsReference>) {
          return expand_referenced_step(ref.frame, field);
        } else if constexpr (std::is_same_v<R, LetReference>) {
          return let_member(ref, field);
        } else if constexpr (std::is_same_v<R, PickedReference>) {
          return ref.value;
        } else if constexpr (std::is_same_v<R, EveryReference>) {
          return every_member(frame, ref, field);
        } else {
          return regenerating_member(ref, field);
        }
      },
      r);
}

// Handles the group kinds itself and passes the rest to resolve_reference, which sends only group
// kinds back, so the two cannot call each other endlessly.
ExprResult Expansion::resolve_instance_ref(std::size_t frame, std::size_t reference, std::string_view field) {
  const StepReference r = references_.at(reference);
  if (!std::holds_alternative<InlineGroupReference>(r) && !std::holds_alternative<ImportedGroupReference>(r)) {
    return resolve_reference(frame, reference, field);
  }
  return group_member(frame, r, field);
}

ExprResult Expansion::resolve_step_path(std::size_t frame, std::size_t reference) {
  const StepReference r = references_.at(reference);
  if (!std::holds_alternative<RepeatReference>(r) && !std::holds_alternative<EveryReference>(r)) {
    return fail_text(".* applies to a repeated step");
  }
  return every_of(frame, r);
}

// Only picked results and collections carry a value of their own; for other kinds the answer is an
// error with a hint.
ExprResult Expansion::resolve_step_result(std::size_t frame, std::size_t reference) {
  const StepReference r = references_.at(reference);
  if (const auto* picked = std::get_if<PickedReference>(&r)) {
    ExpansionFrame scope(*this, frame);
    return settle_step_refs(scope, picked->value);
  }
  if (const auto* every = std::get_if<EveryReference>(&r)) return every_value(*every);
  return step_hint_error();
}

// For a key that is not known yet. A repeat has its own answer; other step values become a pending
// index call over the value and the key.
ExprResult Expansion::index_pending_key(std::size_t reference, const Value& key) {
  const StepReference r = references_.at(reference);
  if (const auto* repeat = std::get_if<RepeatReference>(&r)) return repeat_pending_index(*repeat, key);
  // What the evaluator makes of any other step value under a pending key.
  ExpansionFrame scope(*this, 0);
  return pending_call(scope, "index", {Value::step(StepHandle{reference}), key});
}

// The counterpart for a known key: repeats and collections look the item up, and other kinds are
// refused.
ExprResult Expansion::lookup_instance(std::size_t frame, std::size_t reference, const Value& key) {
  const StepReference r = references_.at(reference);
  if (std::holds_alternative<RepeatReference>(r) || std::holds_alternative<EveryReference>(r)) {
    return repeat_index(frame, r, key);
  }
  return fail_text("a step cannot be indexed");
}

}  // namespace zu::core
