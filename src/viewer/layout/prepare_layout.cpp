/*
 * Reduces plan JSON, alone or together with a view of its run, to the input of the automatic
 * layout and hands it to the layout computation. Lookup tables are filled first from the plan,
 * then node records are gathered from the sources in order of precedence, then scopes and pending
 * entries follow. Since the first record of an id is kept, the order in which the sources are read
 * decides which data a node carries and whether it is drawn. Malformed JSON members are skipped or
 * read as absent rather than reported.
 */
#include "viewer/layout/prepare_layout.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "viewer/layout/compute_layout.hpp"

namespace zu::viewer {
namespace {

using core::JsonList;
using core::JsonValue;

std::optional<std::string> text_member(const JsonValue& object, std::string_view name) {
  const JsonValue* v = object.find(name);
  return v && v->is_text() ? std::optional<std::string>(v->as_text()) : std::nullopt;
}

// The text elements of an array, in order; nothing for an absent member or another type.
void append_texts(std::vector<std::string>& out, const JsonValue* list) {
  if (!list || !list->is_list()) return;
  for (const JsonValue& v : list->as_list())
    if (v.is_text()) out.push_back(v.as_text());
}

std::vector<std::string> texts(const JsonValue* list) {
  std::vector<std::string> out;
  append_texts(out, list);
  return out;
}

// A take list: a non-empty array of positive integers, else empty.
std::vector<std::uint64_t> take_list(const JsonValue* take) {
  if (!take || !take->is_list() || take->as_list().empty()) return {};
  std::vector<std::uint64_t> out;
  out.reserve(take->as_list().size());
  for (const JsonValue& v : take->as_list()) {
    // One bad element empties the whole list instead of being skipped: [2, 0, 5] gives an empty
    // take, not [2, 5], which would name a different take.
    if (!v.is_u64() || v.as_u64() == 0) return {};
    out.push_back(v.as_u64());
  }
  return out;
}

const JsonList* list_member(const JsonValue& object, std::string_view name) {
  const JsonValue* v = object.find(name);
  return v && v->is_list() ? &v->as_list() : nullptr;
}

// Adds node records, keeping only the first record of each id.
class NodeRecords {
 public:
  // Keeps a reference to the caller's vector and appends to it directly, so that vector must
  // outlive this object. The expected count only sizes the reservations; more records may still be
  // added.
  NodeRecords(std::vector<LayoutNode>& nodes, std::size_t expected) : nodes_(nodes) {
    nodes_.reserve(expected);
    seen_.reserve(expected);
  }
  void add(std::optional<LayoutNode> node) {
    // The id is copied into the set before the record is moved out, so the order of the two steps
    // matters. An empty optional is dropped here, which lets callers pass a failed conversion
    // straight in.
    if (node && seen_.insert(node->id).second) nodes_.push_back(std::move(*node));
  }
  // Whether a record of this id was added: a later one would be discarded, so need not be made.
  bool has_id(std::string_view id) const { return seen_.contains(id); }
  // An instance without a text id answers false, so the caller goes on to convert it, gets nothing
  // back, and add ignores that.
  bool has_instance(const JsonValue& instance) const {
    const JsonValue* id = instance.find("id");
    return id && id->is_text() && has_id(id->as_text());
  }

 private:
  std::vector<LayoutNode>& nodes_;
  std::unordered_set<std::string, LayoutTextHash, std::equal_to<>> seen_;
};

void add_pending_records(std::vector<LayoutPending>& out, const JsonList* pending) {
  if (!pending) return;
  for (const JsonValue& p : *pending)
    if (auto record = layout_pending(p)) out.push_back(std::move(*record));
}

// The sources of the "output" and "fact" bindings of a bindings array (null when absent).
std::vector<std::string> binding_sources(const JsonValue* bindings) {
  std::vector<std::string> out;
  if (!bindings || !bindings->is_list()) return out;
  for (const JsonValue& b : bindings->as_list()) {
    const JsonValue* kind = b.find("source_kind");
    const JsonValue* source = b.find("source");
    if (!kind || !kind->is_text() || !source || !source->is_text()) continue;
    if (kind->as_text() == "output" || kind->as_text() == "fact") out.push_back(source->as_text());
  }
  return out;
}

}  // namespace

LayoutInput layout_indexes(const JsonValue& plan) {
  LayoutInput in;
  if (const JsonValue* steps = plan.find("steps"); steps && steps->is_object()) {
    for (const auto& [path, step] : steps->as_object()) {
      const JsonValue* order = step.find("order");
      // A step without an unsigned order still gets an entry, with an empty value, so a declared
      // step without an order can be told from an undeclared one.
      in.step_orders.insert_or_assign(path, order && order->is_u64() ? std::optional(order->as_u64()) : std::nullopt);
    }
  }
  if (const JsonList* instances = list_member(plan, "instances")) {
    in.instance_positions.reserve(instances->size());
    // The position counts every array element, including those without a text id, so it is the
    // true index in the list. For a repeated id emplace keeps the first position.
    for (std::uint64_t n = 0; n < instances->size(); ++n)
      if (const JsonValue* id = (*instances)[n].find("id"); id && id->is_text()) in.instance_positions.emplace(id->as_text(), n);
  }
  if (const JsonList* pending = list_member(plan, "pending")) {
    // The ordinal is the number of distinct paths seen so far, so repeats use none up: the paths
    // a, b, a, c give a 0, b 1 and c 2.
    for (const JsonValue& p : *pending)
      if (const JsonValue* path = p.find("path"); path && path->is_text())
        in.pending_ordinals.emplace(path->as_text(), in.pending_ordinals.size());
  }
  return in;
}

// Gives nothing without a text id, the one member a record cannot do without. All kinds of
// dependency go into one list in a fixed order, and repeats stay in it.
std::optional<LayoutNode> layout_node_from_instance(const JsonValue& instance, bool drawn) {
  auto id = text_member(instance, "id");
  if (!id) return std::nullopt;
  LayoutNode node;
  node.id = std::move(*id);
  node.path = text_member(instance, "path");
  node.step = text_member(instance, "step");
  node.key = text_member(instance, "key");
  node.take = take_list(instance.find("take"));
  append_texts(node.deps, instance.find("reads"));
  append_texts(node.deps, instance.find("needs"));
  if (auto judges = text_member(instance, "judges")) node.deps.push_back(std::move(*judges));
  append_texts(node.deps, instance.find("waiting_on"));
  for (std::string& source : binding_sources(instance.find("bindings"))) node.deps.push_back(std::move(source));
  node.drawn = drawn;
  return node;
}

// Copies the view's texts into the record, so the layout input does not depend on the view's
// lifetime. Such a node is always drawn.
LayoutNode layout_node_from_view(const LayoutViewNode& view) {
  LayoutNode node;
  node.id = view.id;
  node.path = std::string(view.path);
  if (view.step) node.step = std::string(*view.step);
  node.take.assign(view.take.begin(), view.take.end());
  if (view.key) node.key = std::string(*view.key);
  node.deps.assign(view.reads.begin(), view.reads.end());
  node.deps.insert(node.deps.end(), view.needs.begin(), view.needs.end());
  if (view.judges) node.deps.emplace_back(*view.judges);
  for (std::string& source : binding_sources(view.bindings)) node.deps.push_back(std::move(source));
  node.drawn = true;
  return node;
}

// Leaves path and deps empty even if the instance has such members; it serves ids for which
// nothing fuller was found.
std::optional<LayoutNode> layout_node_minimal(const JsonValue& instance, bool drawn) {
  auto id = text_member(instance, "id");
  if (!id) return std::nullopt;
  LayoutNode node;
  node.id = std::move(*id);
  node.step = text_member(instance, "step");
  node.key = text_member(instance, "key");
  node.take = take_list(instance.find("take"));
  node.drawn = drawn;
  return node;
}

std::optional<LayoutPending> layout_pending(const JsonValue& pending) {
  auto path = text_member(pending, "path");
  if (!path) return std::nullopt;
  return LayoutPending{std::move(*path), texts(pending.find("waiting_on")), text_member(pending, "step")};
}

std::vector<LayoutScope> layout_scopes(const JsonValue* scopes) {
  std::vector<LayoutScope> out;
  if (!scopes || !scopes->is_list()) return out;
  out.reserve(scopes->as_list().size());
  for (const JsonValue& s : scopes->as_list()) {
    auto id = text_member(s, "id");
    auto path = text_member(s, "path");
    auto step = text_member(s, "step");
    // A single scope lacking id, path or step discards the whole list, including the scopes
    // already converted, so the result is either complete or empty.
    if (!id || !path || !step) return {};
    out.push_back(LayoutScope{std::move(*id), std::move(*path), std::move(*step), take_list(s.find("take")),
                              texts(s.find("nodes")), texts(s.find("pending")),
                              binding_sources(s.find("input_bindings")), text_member(s, "parent")});
  }
  return out;
}

LayoutInput plan_layout_input(const JsonValue& plan) {
  LayoutInput in = layout_indexes(plan);
  NodeRecords records(in.nodes, in.instance_positions.size());
  if (const JsonList* instances = list_member(plan, "instances")) {
    for (const JsonValue& instance : *instances) {
      const JsonValue* state = instance.find("state");
      // Only the exact text "absent" hides a node; a missing state or one of another type counts
      // as drawn.
      const bool drawn = !(state && state->is_text() && state->as_text() == "absent");
      if (!records.has_instance(instance)) records.add(layout_node_from_instance(instance, drawn));
    }
  }
  // With no run to consult, the plan's own instance list is the authoritative one, so both
  // position tables are equal.
  in.recorded_positions = in.instance_positions;
  in.scopes = layout_scopes(plan.find("scopes"));
  add_pending_records(in.pending, list_member(plan, "pending"));
  return in;
}

LayoutInput run_layout_input(const JsonValue& plan, const LayoutRunView& run) {
  LayoutInput in = layout_indexes(plan);
  NodeRecords records(in.nodes, std::max(run.nodes.size(), in.instance_positions.size()));

  // For a repeated id the later entry wins in both lookups.
  std::unordered_map<std::string_view, const LayoutViewNode*> run_node_of_id;
  // The map holds pointers into run.nodes, which stays unchanged for the whole call.
  run_node_of_id.reserve(run.nodes.size());
  for (const LayoutViewNode& node : run.nodes) run_node_of_id.insert_or_assign(node.id, &node);
  const JsonList* plan_instances = list_member(plan, "instances");
  std::unordered_map<std::string_view, const JsonValue*> plan_instance_of_id;
  if (plan_instances) {
    plan_instance_of_id.reserve(plan_instances->size());
    for (const JsonValue& instance : *plan_instances)
      if (const JsonValue* id = instance.find("id"); id && id->is_text())
        plan_instance_of_id.insert_or_assign(id->as_text(), &instance);
  }

  // Without a recorded list the run's nodes alone are drawn, in their own order. An empty recorded
  // list is a different case: it takes the other branch, where only nodes named by an event are
  // added as drawn.
  if (!run.recorded_instances) {
    in.recorded_positions = in.instance_positions;
    for (const LayoutViewNode& node : run.nodes) records.add(layout_node_from_view(node));
  } else {
    const JsonList& recorded = *run.recorded_instances;
    for (std::uint64_t n = 0; n < recorded.size(); ++n) {
      const JsonValue* id = recorded[n].find("id");
      if (!id || !id->is_text()) continue;
      // Done before the duplicate check below, yet emplace still keeps the first index of a
      // repeated id. Entries without a text id are counted but not stored: x, a nameless entry, y
      // give x 0 and y 2.
      in.recorded_positions.emplace(id->as_text(), n);
      if (records.has_id(id->as_text())) continue;
      // The fullest source wins: the run's node, then the plan's instance, then the bare recorded
      // entry. A plan instance used here is drawn whatever its state says, because the recorded
      // list names it.
      if (auto node = run_node_of_id.find(id->as_text()); node != run_node_of_id.end())
        records.add(layout_node_from_view(*node->second));
      else if (auto instance = plan_instance_of_id.find(id->as_text()); instance != plan_instance_of_id.end())
        records.add(layout_node_from_instance(*instance->second, true));
      else
        records.add(layout_node_minimal(recorded[n], true));
    }
    // Must follow the recorded list, so these extra nodes come after the recorded ones. They
    // receive no entry in recorded_positions.
    for (const LayoutViewNode& node : run.nodes)
      if (node.named_by_event && !records.has_id(node.id)) records.add(layout_node_from_view(node));
  }
  // What the run does not draw: plan instances it has no node for (an absent one, say), and
  // instances only a later phase announced.
  if (plan_instances)
    for (const JsonValue& instance : *plan_instances)
      if (!records.has_instance(instance)) records.add(layout_node_from_instance(instance, false));
  // Read last, so an entry here never displaces a drawn node or a fuller plan record of the same
  // id.
  for (const JsonValue* instance : run.recorded_instances_by_id)
    if (instance && !records.has_instance(*instance)) records.add(layout_node_minimal(*instance, false));

  in.scopes = layout_scopes(run.recorded_scopes);
  add_pending_records(in.pending, list_member(plan, "pending"));
  for (const JsonValue* pending : run.recorded_pending_by_path)
    if (pending)
      if (auto record = layout_pending(*pending)) in.pending.push_back(std::move(*record));
  // Plan paths already have ordinals from layout_indexes, and emplace leaves them alone; new
  // recorded paths continue the count. With a and b in the plan and b and c recorded, b stays 1
  // and c becomes 2, although in.pending holds two records for b.
  for (const LayoutPending& p : in.pending) in.pending_ordinals.emplace(p.path, in.pending_ordinals.size());
  return in;
}

LayoutReport layout_for_api(const JsonValue& plan) { return compute_layout(plan_layout_input(plan), std::nullopt); }

// The cursor is always passed as present, so an empty one reaches the layout as an empty text,
// unlike the plan-only call, which passes none.
LayoutReport prepare_layout_graph(const JsonValue& plan, const LayoutRunView& run, std::string cursor) {
  return compute_layout(run_layout_input(plan, run), std::move(cursor));
}

}  // namespace zu::viewer
