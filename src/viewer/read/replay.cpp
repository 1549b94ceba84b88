/*
 * Folds a run's events over its plan into a RunDocument. The plan's instances become the first
 * nodes; then one visitor filters each event, updates the run-level values and hands node events
 * to ReplayNodes, which holds references into the same document. Whatever depends on the final
 * state or on the latest recorded lists is settled after the last event. The event filter and the
 * state rule are separate functions, so that a reader wanting only the state can apply them
 * without a replay.
 */
#include "viewer/read/replay.hpp"

#include <algorithm>
#include <set>

#include "core/text/lossy_utf8.hpp"
#include "runtime/events/time_text.hpp"
#include "runtime/folder/run_folder.hpp"
#include "viewer/read/artifacts.hpp"
#include "viewer/read/node_events.hpp"
#include "viewer/scopes/scope_checks.hpp"
#include "viewer/scopes/scope_schemas.hpp"

namespace zu::viewer {

namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;

// Null covers both a missing member and one that is not text. The pointer leads into `o` and is
// good only while that value lives unchanged.
const std::string* replay_text_member(const JsonValue& o, std::string_view name) {
  const JsonValue* v = o.find(name);
  return v && v->is_text() ? &v->as_text() : nullptr;
}

// A missing or non-numeric amount is none, not zero; callers rely on this to tell an unknown
// charge from a free run.
std::optional<double> usd_member(const JsonValue& o) {
  const JsonValue* v = o.find("charged_usd");
  if (!v || !v->is_number()) return std::nullopt;
  return v->number_as_double();
}

// The shared static empty object lets callers hold the reference in either case, as the replay
// does with `steps` and `types`.
const JsonObject& object_member(const JsonValue& o, std::string_view name) {
  static const JsonObject empty;
  const JsonValue* v = o.find(name);
  return v && v->is_object() ? v->as_object() : empty;
}

void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

std::string folder_name(const std::filesystem::path& folder) {
  // A trailing slash leaves an empty filename, so "runs/a/" steps up to "runs/a" and gives "a".
  // The relative-path test ends the loop at "/", whose parent is itself.
  std::filesystem::path p = folder;
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return core::lossy_utf8(p.filename().native());
}

// The first element of each id (or path), taking the lists from the latest back.
void latest_by(const std::vector<JsonList>& lists, std::string_view member,
               std::map<std::string, JsonValue, std::less<>>& out) {
  // try_emplace keeps what is already there: with a first list [a1] and a later list [a2, a3], all
  // of one id, a2 is kept.
  for (auto list = lists.rbegin(); list != lists.rend(); ++list)
    for (const JsonValue& item : *list)
      if (const std::string* key = replay_text_member(item, member)) out.try_emplace(*key, item);
}

}  // namespace

// An event is refused for its plan only when both digests are present and differ; if either side
// has none, it counts.
ReplayedEvent replayed_event(const JsonValue& event, const std::string* plan_digest) {
  const std::string* kind = replay_text_member(event, "kind");
  if (!kind || *kind != "zu-run-events-v1") return ReplayedEvent::UnsupportedKind;
  if (const std::string* digest = replay_text_member(event, "plan");
      digest && plan_digest && *digest != *plan_digest)
    return ReplayedEvent::OtherPlan;
  return ReplayedEvent::Counted;
}

// Returns literals, so callers may keep the view. A `run_finished` whose `ok` is missing or not a
// boolean reads as "failed", and none means the state stays as it was.
std::optional<std::string_view> run_state_after(std::string_view name, const JsonValue& event) {
  if (name == "run_started") return "unfinished";
  if (name == "run_finished") {
    const JsonValue* ok = event.find("ok");
    return ok && ok->is_bool() && ok->as_bool() ? "succeeded" : "failed";
  }
  if (name == "run_cancelled") return "cancelled";
  return std::nullopt;
}

RunDocument read_run(const std::filesystem::path& folder, const JsonValue& plan, const std::vector<JsonValue>& events,
                     std::vector<std::string> warnings) {
  return replay_run(
      folder, plan, [&](const EventVisitor& visit) { for (const JsonValue& event : events) visit(event); },
      std::move(warnings));
}

RunDocument replay_run(const std::filesystem::path& folder, const JsonValue& plan, const EventSource& events,
                       std::vector<std::string> warnings) {
  RunDocument doc;
  const JsonObject& steps = object_member(plan, "steps");
  const JsonObject& types = object_member(plan, "types");
  InvocationStarts starts;
  // Initialized in member order: `by_id` starts empty and `folders` keeps its default. The
  // references into `doc` mean that appending here fills `doc.nodes` directly.
  ReplayNodes nodes{steps, types, doc.nodes, {}, doc.event_node_ids, doc.artifact_index, starts};

  if (const JsonValue* instances = plan.find("instances"); instances && instances->is_list()) {
    for (const JsonValue& instance : instances->as_list()) {
      const std::string* state = replay_text_member(instance, "state");
      if (state && *state == "absent") continue;
      if (auto node = project_node(instance, steps, types)) nodes.append(std::move(*node));
    }
  }
  // Runs before the events, so it covers only the nodes that came from the plan.
  for (const ViewNode& node : doc.nodes) record_value_files(node.with, Placement::Input, {}, doc.artifact_index);

  std::string state = "planned";
  const JsonValue* plan_stand_in = plan.find("stand_in");
  bool stand_in = plan_stand_in && plan_stand_in->is_bool() && plan_stand_in->as_bool();
  std::optional<double> charged;
  JsonObject run_outputs;
  std::optional<std::string> run_name;
  bool first_start_seen = false;
  std::optional<JsonValue> latest_scopes;
  if (const JsonValue* scopes = plan.find("scopes")) latest_scopes = *scopes;
  std::optional<JsonValue> latest_bindings;
  bool scopes_updated = false;
  std::vector<JsonList> instance_lists;
  std::vector<JsonList> pending_lists;
  std::optional<JsonList> latest_instances;
  std::optional<JsonValue> latest_pending;
  std::set<std::uint64_t> planned_phases;
  // The furthest offset seen in each invocation; offsets 100, 900, 400 leave 900.
  std::map<std::string, std::uint64_t, std::less<>> reach;
  std::optional<Dating> last_dated;  // the last event with a time, kept past the event itself
  const std::string* plan_digest = replay_text_member(plan, "plan");

  events([&](const JsonValue& event) {
    switch (replayed_event(event, plan_digest)) {
      case ReplayedEvent::Counted: break;
      case ReplayedEvent::UnsupportedKind: warnings.emplace_back(kUnsupportedKindWarning); return;
      case ReplayedEvent::OtherPlan: warnings.emplace_back(kOtherPlanWarning); return;
    }
    std::optional<Dating> dating;
    const std::string* invocation = replay_text_member(event, "invocation_id");
    const JsonValue* offset = event.find("offset_ms");
    if (invocation && offset && offset->is_u64()) {
      auto [it, fresh] = reach.try_emplace(*invocation, offset->as_u64());
      if (!fresh) it->second = std::max(it->second, offset->as_u64());
      // Last in file order, not the largest: after offsets 100, 900, 400 this holds 400. It is set
      // before the name test, so an event without a name still dates the run.
      last_dated = Dating{*invocation, offset->as_u64()};
      dating = Dating{*invocation, offset->as_u64()};
    }
    const std::string* name = replay_text_member(event, "event");
    if (!name) return;
    const std::string& e = *name;
    if (auto next = run_state_after(e, event)) state = *next;
    if (e == "run_started") {
      // A start time that does not parse is left out, and the invocation then has no date unless
      // another of its starts supplies one.
      if (const std::string* at = replay_text_member(event, "started_at"); at && invocation)
        if (auto when = runtime::parse_rfc3339(*at)) starts.insert_or_assign(*invocation, *when);
      nodes.run_started();
      // Only the first start may name the run. If its name is missing or not valid, later starts
      // are not asked and the folder's name is used.
      if (!first_start_seen) {
        first_start_seen = true;
        const std::string* n = replay_text_member(event, "name");
        if (n && runtime::is_valid_run_name(*n)) run_name = *n;
      }
      // Each start replaces the amount and drops earlier outputs. With 1.5 here, a settlement of
      // 0.25 makes 1.75, and the amount in `run_finished` then replaces that sum. If the start has
      // no amount, settlements add nothing.
      charged = usd_member(event);
      run_outputs.clear();
      if (const JsonValue* s = event.find("stand_in"); s && s->is_bool() && s->as_bool()) stand_in = true;
    } else if (e == "run_finished") {
      charged = usd_member(event);
      run_outputs = object_member(event, "outputs");
      record_value_files(run_outputs, Placement::RunOutput, {}, doc.artifact_index);
    } else if (e == "run_cancelled") {
      charged = usd_member(event);
      run_outputs.clear();
    } else if (e == "phase_planned") {
      if (const JsonValue* phase = event.find("phase"); phase && phase->is_u64())
        planned_phases.insert(phase->as_u64());
    } else if (e == "budget_settled") {
      if (auto add = usd_member(event); add && charged) *charged += *add;
    } else if (e == "scopes_updated") {
      scopes_updated = true;
      const JsonValue* scopes = event.find("scopes");
      // An update replaces the earlier scopes even when it lacks the member; the old value is not
      // carried forward.
      latest_scopes = scopes ? *scopes : JsonValue();
      const JsonValue* bindings = event.find("node_interface_bindings");
      latest_bindings = bindings ? *bindings : JsonValue();
      ExpansionLists lists = read_expansion_lists(event, warnings);
      // Copied before the list is moved into the history below. An update without instances clears
      // the latest list, but the history still keeps the older ones.
      latest_instances = lists.instances;
      if (lists.instances) instance_lists.push_back(std::move(*lists.instances));
      latest_pending = lists.pending;
      if (lists.pending && lists.pending->is_list()) pending_lists.push_back(lists.pending->as_list());
    } else if (e == "node_started" || e == "node_finished" || e == "node_failed" || e == "node_skipped") {
      nodes.node_event(e, event);
    } else if (e == "node_retry") {
      nodes.retry(event);
    } else if (e == "call_waiting" || e == "call_admitted") {
      nodes.call_wait(e == "call_admitted", event, dating);
    }
  });

  // Only an ended run gets this pass; "planned" and "unfinished" leave the nodes as the events
  // left them.
  if (state == "failed" || state == "succeeded" || state == "cancelled") nodes.terminal_pass();
  if (scopes_updated) {
    for (ViewNode& node : doc.nodes) {
      const JsonValue* entry = latest_bindings ? latest_bindings->find(node.id) : nullptr;
      // Once scopes were updated, the latest bindings alone decide: a node they do not list loses
      // the bindings it had.
      node.interface_bindings = entry ? std::optional<JsonValue>(*entry) : std::nullopt;
    }
  }
  latest_by(instance_lists, "id", doc.recorded_instances_by_id);
  latest_by(pending_lists, "path", doc.recorded_pending_by_path);
  doc.recorded_instances = latest_instances;
  if (latest_instances) {
    // Holds views and pointers into `latest_instances`, which must stay unchanged while this map
    // is in use. For a repeated id the first entry counts.
    std::map<std::string_view, const JsonValue*> listed;
    for (const JsonValue& instance : *latest_instances)
      if (const std::string* id = replay_text_member(instance, "id")) listed.try_emplace(*id, &instance);
    for (ViewNode& node : doc.nodes) {
      auto it = listed.find(node.id);
      if (it == listed.end()) continue;
      const JsonValue& instance = *it->second;
      // The list only fills gaps; a step, take or key the node already has is kept.
      if (!node.step)
        if (const std::string* step = replay_text_member(instance, "step")) node.step = *step;
      if (!node.take) node.take = take_list(instance.find("take"));
      if (!node.key) {
        const std::string* key = replay_text_member(instance, "key");
        // A listed instance without a text key still sets the member, to a default JsonValue, so
        // the node's key no longer counts as absent.
        node.key = key ? JsonValue(*key) : JsonValue();
      }
    }
  }
  std::optional<JsonValue> recorded_bindings = scopes_updated ? latest_bindings : std::nullopt;
  doc.recorded_scopes = validate_run_scopes(latest_scopes, recorded_bindings, plan, doc.nodes, warnings);
  if (doc.recorded_scopes) {
    // Only this copy is cut down to the nodes; `recorded_scopes` keeps the validated value.
    JsonValue shown = *doc.recorded_scopes;
    retain_scope_nodes(shown, doc.nodes);
    doc.scopes = std::move(shown);
  }
  if (latest_pending) {
    doc.pending = latest_pending;
  } else {
    // With no recorded list, the plan's own is reduced: phases 1, 2 and 3 with a `phase_planned`
    // for 2 leave 1 and 3. Entries without an unsigned integer phase are dropped.
    JsonList left;
    if (const JsonValue* pending = plan.find("pending"); pending && pending->is_list())
      for (const JsonValue& repeat : pending->as_list())
        if (const JsonValue* phase = repeat.find("phase"); phase && phase->is_u64() && !planned_phases.contains(phase->as_u64()))
          left.push_back(repeat);
    JsonValue list = std::move(left);
    if (pending_list_fits(list)) doc.pending = std::move(list);
  }
  // Must follow the scope validation, which is also handed `warnings`. Many ignored events end as
  // one warning of each text.
  sort_unique(warnings);
  doc.warnings = std::move(warnings);
  const JsonValue* workflow = plan.find("workflow");
  doc.workflow = workflow ? *workflow : JsonValue(JsonObject{});
  if (run_name) {
    doc.run_name = *run_name;
  } else {
    std::string last = folder_name(folder);
    doc.run_name = last.empty() ? "Run" : last;
  }
  if (last_dated) {
    // Adds the furthest offset of each invocation, so two that reached 900 and 300 give 1200 ms
    // and the pause between them is not counted.
    std::uint64_t sum = 0;
    for (const auto& [id, ms] : reach) sum += ms;
    doc.elapsed_ms = sum;
    if (auto it = starts.find(last_dated->invocation); it != starts.end())
      doc.recorded_at = time_text(it->second, last_dated->offset);
  }
  const JsonValue* estimate = plan.find("estimate");
  doc.estimate = estimate ? *estimate : JsonValue();
  doc.inputs = object_member(plan, "inputs");
  doc.state = std::move(state);
  doc.stand_in = stand_in;
  // Stays unset when the last start or end gave no amount.
  doc.charged_usd = charged;
  doc.outputs = std::move(run_outputs);
  return doc;
}

}  // namespace zu::viewer
