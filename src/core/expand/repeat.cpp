// Repeats: a step with `for_each` or `matrix` made one instance per item, each named by its key; or,
// when its list is known only to a run, a pending repeat priced by the expansion of one sample item.

#include <array>
#include <cmath>
#include <expected>
#include <unordered_set>

#include <fmt/format.h>

#include "core/expand/expansion.hpp"
#include "core/inputs/group_inputs.hpp"
#include "core/text/text.hpp"
#include "core/util/huge_pages.hpp"
#include "core/value/identity.hpp"

namespace zu::core {

namespace {

// Appended rather than a literal plus a string, which GCC 12 misreads as an overlapping copy.
std::string key_suffix(std::string_view key) {
  std::string out(1, '[');
  out += quote_key(key);
  out += ']';
  return out;
}

// The most items one repeat may run, whether `max` says so or a matrix's product does.
constexpr std::uint32_t kRepeatLimit = 10000;
constexpr std::string_view kMaxRange = "max: is a whole number from 1 to 10000";
constexpr std::string_view kSampleKey = "<item>";

// The problems a pending placeholder causes where planning needs a known value; the items a run
// expands know their values and decide these afresh.
constexpr std::array<std::string_view, 3> kKnownWhenItemsExpand = {
    "a key must be known when the repeat expands",
    "max: must be known while planning",
    "max: is a number known while planning",
};

// A problem of the sample that any item of the repeat would meet: at the repeated step (or below it)
// and not one that only the placeholder item causes.
bool every_item_meets(const Problem& problem, std::string_view declared_path) {
  const bool at_step = problem.where == declared_path ||
                       (problem.where.size() > declared_path.size() && problem.where.starts_with(declared_path) &&
                        problem.where[declared_path.size()] == '.');
  if (!at_step) return false;
  for (std::string_view text : kKnownWhenItemsExpand) {
    if (problem.message == text) return false;
  }
  return true;
}

// The matrix's combinations as a count, without building them; none when the product does not fit.
std::optional<std::uint64_t> matrix_product_size(const std::vector<std::vector<Value>>& lists) {
  std::uint64_t product = 1;
  for (const std::vector<Value>& list : lists) {
    if (list.empty()) return 0;
    if (product > UINT64_MAX / list.size()) return std::nullopt;
    product *= list.size();
  }
  return product;
}

// The `matrix` of the combination at `position`, the first axis slowest.
ValueObject matrix_item(const MatrixAxes& axes, std::size_t position) {
  std::vector<std::size_t> at;
  matrix_combination_at(axes.lists, position, at);
  ValueObject matrix;
  matrix.reserve(axes.names.size());
  for (std::size_t a = 0; a < axes.names.size(); ++a) matrix.insert_or_assign(axes.names[a], axes.lists[a][at[a]]);
  return matrix;
}

void add_phase(std::uint32_t& phase, const Instance& instance) {
  if (instance.at_plan) return;
  const std::uint64_t next = std::uint64_t{instance.phase} + 1;
  if (next > phase) phase = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, UINT32_MAX));
}

}  // namespace

void Expansion::expand_repeat(const StepBuild& build, std::size_t record) {
  const Step& step = *build.step;
  if (step.matrix) {
    expand_matrix(build, record);
    return;
  }
  if (!step.for_each || step.for_each->is_null()) {
    expand_instance(build, record);
    return;
  }
  push_collecting_record(step.as);
  PendingSet reads;
  Value list = eval_recorded(build.frame, *step.for_each, build.declared_path + ".for_each", reads);
  const std::uint32_t read_phase = last_pending_read_phase_;
  // A known list of values still to be made: its items come in the phase after what makes them, as
  // they did while the list itself was pending.
  collect_pending_ids(list, reads);
  ReadRecord recorded = pop_record();
  RepeatOutcome outcome = for_each_items(build, std::move(list));
  if (auto* items = std::get_if<std::vector<RepeatItem>>(&outcome)) {
    // One source read by the list: every item is drawn as reading it.
    if (step.for_each->is_text()) {
      for (RepeatItem& item : *items) {
        if (recorded.bindings.size() == 1)
          item.names_for_update().bindings.push_back(*recorded.bindings.begin());
        if (recorded.interface_bindings.size() == 1) {
          item.names_for_update().interface_bindings.push_back(*recorded.interface_bindings.begin());
        }
      }
    }
    expand_items(build, record, std::move(*items), reads);
  } else if (auto* deferred = std::get_if<DeferredLists>(&outcome)) {
    expand_pending_repeat(build, record, deferred->lists, read_phase);
  } else {
    steps_[record].state = RecordState::Skipped;
  }
}

RepeatOutcome Expansion::for_each_items(const StepBuild& build, Value list) {
  const Step& step = *build.step;
  const std::string where = build.declared_path + ".for_each";
  ValueList elements;
  if (list.is_list()) {
    elements = std::move(list.as_list());
  } else if (list.is_collection()) {
    elements.reserve(list.as_collection().entries.size());
    for (CollectionEntry& entry : list.as_collection().entries) elements.push_back(std::move(entry.value));
  } else if (value_has_pending(list)) {
    return DeferredLists{{std::move(list)}};
  } else if (list.is_missing() || list.is_failed()) {
    return NoItems{};
  } else {
    record_problem(where, "must be a list");
    return NoItems{};
  }
  if (auto most = repeat_max(build.frame, step, build.declared_path); most && elements.size() > *most) {
    record_problem(where, fmt::format("{} items exceed max: {}", elements.size(), *most));
  }
  // Each item makes at least one instance: a list longer than the plan has room for is refused before
  // its items are made.
  if (!plan_has_room(build, elements.size())) return NoItems{};

  std::vector<RepeatItem> items;
  items.reserve(elements.size());
  std::unordered_set<std::string> keys;
  keys.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    RepeatItem item;
    item.names_for_update().locals.insert_or_assign(step.as, std::move(elements[i]));
    item.key = std::to_string(i);
    if (step.key) {
      const std::string at = build.declared_path + ".key";
      FrameRecord fields = child_of(build.frame);
      auto variables = std::make_shared<ValueObject>(*fields.variables);
      variables->insert_or_assign(step.as, item.names->locals.begin()->second);
      fields.variables = std::move(variables);
      const std::size_t key_frame = push_child_frame(build.frame, std::move(fields));
      auto value = eval_in_frame(key_frame, JsonValue(*step.key));
      if (!value) {
        record_problem(at, std::move(value.error()));
        value = Value::missing();
      }
      if (value_has_pending(*value)) {
        record_problem(at, "a key must be known when the repeat expands");
      } else {
        auto text = instance_key_text(*value);
        if (!text) {
          record_problem(build.declared_path, std::move(text.error()));
          return NoItems{};
        }
        item.key = std::move(*text);
      }
    }
    if (!keys.insert(item.key).second) {
      record_problem(build.declared_path + ".key", fmt::format("key {} names two items", quote(item.key)));
      continue;
    }
    item.suffix = key_suffix(item.key);
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<std::uint32_t> Expansion::repeat_max(std::size_t frame, const Step& step,
                                                   std::string_view declared_path) {
  if (!step.max) return std::nullopt;
  const std::string where = fmt::format("{}.max", declared_path);
  double n = 0;
  if (step.max->is_number()) {
    n = step.max->number_as_double();
  } else {
    auto value = eval_in_frame(frame, *step.max);
    if (!value) {
      record_problem(where, std::move(value.error()));
      value = Value::missing();
    }
    if (value_has_pending(*value)) {
      record_problem(where, "max: must be known while planning");
      return std::nullopt;
    }
    if (value->is_null() || value->is_missing()) return std::nullopt;
    if (!value->is_number()) {
      record_problem(where, std::string(kMaxRange));
      return std::nullopt;
    }
    n = value->as_number();
  }
  if (!(n == std::trunc(n) && n >= 1 && n <= kRepeatLimit)) {
    record_problem(where, std::string(kMaxRange));
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

void Expansion::expand_matrix(const StepBuild& build, std::size_t record) {
  const JsonObject& axes = *build.step->matrix;
  PendingSet reads;
  std::vector<Value> values;
  values.reserve(axes.size());
  bool pending = false;
  std::uint32_t read_phase = 0;
  for (const auto& [axis, expression] : axes) {
    values.push_back(eval_recorded(build.frame, expression, fmt::format("{}.matrix.{}", build.declared_path, axis), reads));
    read_phase = std::max(read_phase, last_pending_read_phase_);
    pending = pending || value_has_pending(values.back());
  }
  if (pending) {
    expand_pending_repeat(build, record, values, read_phase);
    return;
  }
  std::vector<std::vector<Value>> lists;
  lists.reserve(values.size());
  for (Value& value : values) {
    if (value.is_list()) {
      lists.push_back(std::move(value.as_list()));
    } else if (value.is_collection()) {
      std::vector<Value>& list = lists.emplace_back();
      for (CollectionEntry& entry : value.as_collection().entries) list.push_back(std::move(entry.value));
    } else {
      record_problem(build.declared_path, "a matrix axis is a list");
      steps_[record].state = RecordState::Skipped;
      return;
    }
  }

  // Refused before any combination is made: a few short axes multiply past what memory holds.
  if (const auto size = matrix_product_size(lists); !size || *size > kRepeatLimit) {
    record_problem(
        build.declared_path,
        fmt::format("{} combinations exceed the limit: {}",
                    size ? std::to_string(*size) : "more than " + std::to_string(UINT64_MAX), kRepeatLimit));
    steps_[record].state = RecordState::Skipped;
    return;
  }
  // A matrix planned while pending was priced as `max` items; once known it keeps to that as a list does.
  if (const auto most = repeat_max(build.frame, *build.step, build.declared_path)) {
    const std::uint64_t size = lists.empty() ? 1 : *matrix_product_size(lists);
    if (size > *most) {
      record_problem(build.declared_path + ".matrix", fmt::format("{} combinations exceed max: {}", size, *most));
    }
  }
  if (!plan_has_room(build, matrix_product_size(lists).value_or(0))) {
    steps_[record].state = RecordState::Skipped;
    return;
  }
  MatrixAxes matrix;
  matrix.names.reserve(axes.size());
  for (const auto& [axis, expression] : axes) matrix.names.push_back(axis);
  matrix.lists = std::move(lists);
  // Each value's key text once; an item's key and suffix are joined from its axes' texts.
  std::vector<std::vector<std::expected<std::string, std::string>>> texts(matrix.lists.size());
  std::vector<std::vector<std::string>> suffixes(matrix.lists.size());
  for (std::size_t a = 0; a < matrix.lists.size(); ++a) {
    texts[a].reserve(matrix.lists[a].size());
    suffixes[a].reserve(matrix.lists[a].size());
    for (const Value& value : matrix.lists[a]) {
      texts[a].push_back(instance_key_text(value));
      suffixes[a].push_back(texts[a].back() ? key_suffix(*texts[a].back()) : std::string());
    }
  }
  const std::size_t count = matrix.lists.empty() ? 1 : static_cast<std::size_t>(*matrix_product_size(matrix.lists));
  std::vector<RepeatItem> items;
  items.reserve(count);
  std::unordered_set<std::string> keys;
  keys.reserve(count);
  std::vector<std::size_t> at(matrix.lists.size());
  // The combinations in order, the first axis slowest; only their keys are made here.
  for (std::size_t c = 0; c < count; ++c) {
    matrix_combination_at(matrix.lists, c, at);
    RepeatItem item;
    item.combination = c;
    for (std::size_t a = 0; a < matrix.lists.size(); ++a) {
      const auto& text = texts[a][at[a]];
      if (!text) {
        record_problem(build.declared_path, text.error());
        steps_[record].state = RecordState::Skipped;
        return;
      }
      if (a > 0) item.key += '.';
      item.key += *text;
      item.suffix += suffixes[a][at[a]];
    }
    // Two combinations under one key would be one instance, or two that no [key] tells apart.
    if (!keys.insert(item.key).second) {
      record_problem(build.declared_path + ".matrix", fmt::format("key {} names two items", quote(item.key)));
      continue;
    }
    items.push_back(std::move(item));
  }
  // The keys were only to find two items under one; they go before the items grow the graph.
  std::unordered_set<std::string>().swap(keys);
  expand_items(build, record, std::move(items), reads, &matrix);
}

void Expansion::expand_items(const StepBuild& build, std::size_t record, std::vector<RepeatItem> items,
                             const PendingSet& reads, const MatrixAxes* matrix) {
  std::uint32_t phase = frames_[build.frame].phase;
  for (const std::string& id : reads) {
    if (auto it = instances_.find(id); it != instances_.end()) add_phase(phase, it->second);
  }
  steps_[record].state = RecordState::Repeat;
  FrameRecord repeat_fields = child_of(build.frame);
  repeat_fields.phase = phase;
  const std::size_t repeat_frame = push_child_frame(build.frame, std::move(repeat_fields));
  const std::string repeated_path = frames_[build.frame].path_prefix + build.name;
  StepRecordExtras& repeat_record = steps_[record].extras_for_update();
  repeat_record.items.reserve(items.size());
  repeat_record.item_index.reserve(items.size());
  // Room for one instance an item at once, unless that would grow the map by less than it doubles.
  if (const std::size_t wanted = instances_.size() + items.size(); wanted > instances_.values_container().capacity()) {
    instances_.reserve(std::max(wanted, 2 * instances_.size()));
    const auto& room = instances_.values_container();
    prefer_huge_pages(const_cast<InstanceMap::value_type*>(room.data()),
                      room.capacity() * sizeof(InstanceMap::value_type));
  }

  for (RepeatItem& item : items) {
    RepeatItemNames names = item.names ? std::move(*item.names) : RepeatItemNames{};
    item.names.reset();
    if (matrix) names.locals.insert_or_assign("matrix", Value(matrix_item(*matrix, item.combination)));
    const FrameRecord& repeat_level = frames_[repeat_frame];
    // The item's names hide what an enclosing item bound under the same name.
    auto inherited = [&](const std::shared_ptr<const NamedBindings>& map) {
      if (!map) return false;
      for (const auto& [name, value] : names.locals) {
        if (map->contains(name)) return true;
      }
      return false;
    };
    // An item that binds nothing of its own is expanded in the repeat's frame: a frame of its own
    // would be a copy of it.
    std::size_t item_frame = repeat_frame;
    if (!names.bindings.empty() || !names.interface_bindings.empty() ||
        inherited(repeat_level.variable_bindings) || inherited(repeat_level.variable_interface_bindings)) {
      FrameRecord item_fields = child_of(repeat_frame);
      auto bindings = std::make_shared<NamedBindings>(item_fields.variable_bindings ? *item_fields.variable_bindings
                                                                                   : NamedBindings{});
      auto interface = std::make_shared<NamedBindings>(
          item_fields.variable_interface_bindings ? *item_fields.variable_interface_bindings : NamedBindings{});
      for (const auto& [name, value] : names.locals) {
        bindings->insert_or_assign(name, names.bindings);
        interface->insert_or_assign(name, names.interface_bindings);
      }
      item_fields.variable_bindings = std::move(bindings);
      item_fields.variable_interface_bindings = std::move(interface);
      item_frame = push_child_frame(repeat_frame, std::move(item_fields));
    }

    const std::size_t item_record = steps_.size();
    StepRecord fresh;
    fresh.name = build.name;
    fresh.frame = build.frame;
    steps_.push_back(std::move(fresh));
    StepRecordExtras& repeated = steps_[record].extras_for_update();
    repeated.item_index.emplace(item.key, repeated.items.size());
    repeated.items.emplace_back(item.key, item_record);

    StepBuild item_build;
    item_build.name = build.name;
    item_build.declared_path = build.declared_path;
    item_build.step = build.step;
    item_build.frame = item_frame;
    item_build.key = std::move(item.key);
    item_build.suffix = std::move(item.suffix);
    item_build.locals = std::move(names.locals);
    item_build.repeated_path = repeated_path;
    expand_instance(item_build, item_record);
    if (type_refusal_) {
      type_refusal_.reset();
      steps_[record].state = RecordState::Skipped;
      break;
    }
    if (steps_[item_record].state == RecordState::Expanding) steps_[item_record].state = RecordState::Skipped;
  }
}

void Expansion::expand_pending_repeat(const StepBuild& build, std::size_t record, const std::vector<Value>& lists,
                                      std::uint32_t read_phase) {
  const Step& step = *build.step;
  std::optional<std::uint32_t> most = repeat_max(build.frame, step, build.declared_path);
  if (!most) {
    record_problem(build.declared_path,
                   "the list comes from a step, so the plan cannot count it: add max: (the most items this repeat may run)");
  }
  PendingSet waiting;
  for (const Value& list : lists) collect_pending_ids(list, waiting);
  std::uint32_t phase = frames_[build.frame].phase;
  for (const std::string& id : waiting) {
    if (auto it = instances_.find(id); it != instances_.end()) add_phase(phase, it->second);
  }
  // A list of another pending repeat's items waits on instances that do not exist yet: the run expands
  // it after them, and so must the plan.
  if (read_phase != 0 && read_phase + std::uint64_t{1} > phase)
    phase = static_cast<std::uint32_t>(std::min<std::uint64_t>(read_phase + std::uint64_t{1}, UINT32_MAX));

  // One sample item whose values are placeholders, expanded and priced, then undone.
  open_checkpoint();
  const Checkpoint& before = checkpoints_.back();
  const std::size_t instances_before = before.instances;
  const std::size_t pending_before = before.pending;
  const std::size_t problems_before = before.problems;
  const std::size_t groups_before = before.group_frames;
  ++sampling_;
  FrameRecord sample_fields = child_of(build.frame);
  sample_fields.phase = phase;
  const std::size_t sample_frame = push_child_frame(build.frame, std::move(sample_fields));
  const std::size_t sample_record = steps_.size();
  StepRecord fresh;
  fresh.name = build.name;
  fresh.frame = build.frame;
  steps_.push_back(std::move(fresh));

  StepBuild sample;
  sample.name = build.name;
  sample.declared_path = build.declared_path;
  sample.step = build.step;
  sample.frame = sample_frame;
  sample.key = std::string(kSampleKey);
  sample.suffix = std::string(1, '[').append(kSampleKey).append(1, ']');
  if (step.matrix) {
    ValueObject matrix;
    for (const auto& [axis, expression] : *step.matrix) {
      matrix.insert_or_assign(axis, Value::pending(ref_identity("<" + axis + ">")));
    }
    sample.locals.insert_or_assign("matrix", Value(std::move(matrix)));
  } else {
    sample.locals.insert_or_assign(step.as, Value::pending(ref_identity("<" + step.as + ">")));
  }
  expand_instance(sample, sample_record);
  const std::optional<Problem> refused = std::exchange(type_refusal_, std::nullopt);
  if (!refused) {
    for (std::size_t i = groups_before; i < group_frames_.size() && !refusal_; ++i) {
      const std::size_t frame = group_frames_[i];
      const SharedStepMap level = frames_[frame].level_steps;
      for (const auto& [name, declared] : *level) {
        if (refusal_) break;
        (void)expand_step(frame, name);
      }
    }
  }

  Usd item_high;
  for (std::size_t k = instances_before; k < instances_.size(); ++k) {
    const Instance& instance = (instances_.begin() + static_cast<std::ptrdiff_t>(k))->second;
    if (instance.state == InstanceState::Planned || instance.state == InstanceState::Maybe) {
      item_high += instance_high_usd(instance);
    }
  }
  for (std::size_t k = pending_before; k < pending_.size(); ++k) item_high += repeat_worst_case(pending_[k]);
  std::vector<Problem> sampled(problems_.begin() + static_cast<std::ptrdiff_t>(problems_before), problems_.end());
  restore_checkpoint();
  --sampling_;

  // What every item would meet stays: the plan is wrong all the same, and its price too low.
  bool refusal_kept = false;
  for (Problem& problem : sampled) {
    if (!every_item_meets(problem, build.declared_path)) continue;
    if (refused && problem == *refused) refusal_kept = true;
    problems_.push_back(std::move(problem));
  }
  if (refused) {
    if (!refusal_kept) problems_.push_back(*refused);
    steps_[record].state = RecordState::Skipped;
    return;
  }

  PendingRepeat repeat;
  repeat.path = frames_[build.frame].path_prefix + build.name;
  repeat.step = build.declared_path;
  repeat.waiting_on = waiting;
  repeat.item_high = item_high;
  repeat.max = most.value_or(1);
  repeat.phase = phase;
  repeat.scope = frames_[build.frame].display_scope_id();
  pending_.push_back(std::move(repeat));

  JsonList of;
  of.reserve(lists.size());
  for (const Value& list : lists) of.push_back(value_to_json(list, true));
  JsonObject identity;
  identity.insert_or_assign("repeat", build.declared_path);
  identity.insert_or_assign("of", std::move(of));
  steps_[record].state = RecordState::DeferredRepeat;
  steps_[record].extras_for_update().pending_phase = phase;
  steps_[record].extras_for_update().pending_identity =
      ValueIdentity{digest_value(JsonValue(std::move(identity))), std::move(waiting)};
}

}  // namespace zu::core
