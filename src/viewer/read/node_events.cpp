/*
 * Folds a run's events into its list of nodes. `node_event` finds the node by id, or makes it with
 * `project_node`, and then sets its state, values and times; `call_wait` opens and admits waits,
 * which switch a node between "running" and "waiting". A change to a node's open waits is followed
 * by `settle_wait_state`, which keeps `state`, `waiting_for` and `waiting_since` in step with
 * them. Files named in inputs and outputs go into the artifact index on the way. `terminal_pass`
 * belongs after the last event, as it ends the nodes still unfinished.
 */
#include "viewer/read/node_events.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "viewer/read/artifacts.hpp"

namespace zu::viewer {

namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;

const std::string* text_of(const JsonValue* v) { return v && v->is_text() ? &v->as_text() : nullptr; }
const std::string* text_member(const JsonValue& o, std::string_view name) { return text_of(o.find(name)); }

std::vector<std::string> text_elements(const JsonValue* v) {
  std::vector<std::string> out;
  if (!v || !v->is_list()) return out;
  for (const JsonValue& item : v->as_list())
    if (item.is_text()) out.push_back(item.as_text());
  return out;
}

std::optional<std::uint64_t> count_member(const JsonValue& o, std::string_view name) {
  const JsonValue* v = o.find(name);
  if (v && v->is_u64()) return v->as_u64();
  return std::nullopt;
}

JsonObject object_or_empty(const JsonValue* v) { return v && v->is_object() ? v->as_object() : JsonObject{}; }

// A step's bindings without the connections to a workflow box, which earlier plans also wrote there
// (they are its interface bindings too), so that those runs can be shown.
JsonValue step_bindings(const JsonValue& bindings) {
  JsonList kept;
  for (const JsonValue& binding : bindings.as_list()) {
    const std::string* kind = text_member(binding, "source_kind");
    if (!kind || (*kind != "scope_input" && *kind != "scope_output")) kept.push_back(binding);
  }
  return kept;
}

}  // namespace

// Adds the offset to the start and writes the sum as UTC: a start of 1970-01-01T00:00:00.000Z and
// an offset of 90,061,005 ms give 1970-01-02T01:01:01.005Z. A start or offset beyond the limit, or
// a year outside 0 to 9999, gives nothing.
std::optional<std::string> time_text(runtime::WallTime start, std::uint64_t offset_ms) {
  using namespace std::chrono;
  // Far beyond year 9999 either way; keeps the sum inside the 64-bit count.
  constexpr std::int64_t kLimit = 400'000'000'000'000;
  std::int64_t base = start.time_since_epoch().count();
  if (offset_ms > static_cast<std::uint64_t>(kLimit) || base > kLimit || base < -kLimit) return std::nullopt;
  runtime::WallTime t = start + milliseconds(static_cast<std::int64_t>(offset_ms));
  // Rounds down, so an instant before 1970 falls on its own day and the time of day is never
  // negative.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return std::nullopt;
  hh_mm_ss hms(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), hms.subseconds().count());
}

namespace {
// The event's time from its invocation's recorded start and its `offset_ms`.
std::optional<std::string> event_time(const InvocationStarts& starts, const JsonValue& event) {
  const std::string* id = text_member(event, "invocation_id");
  if (!id) return std::nullopt;
  auto it = starts.find(*id);
  if (it == starts.end()) return std::nullopt;
  auto offset = count_member(event, "offset_ms");
  if (!offset) return std::nullopt;
  return time_text(it->second, *offset);
}
}  // namespace

// All or nothing: [2, 1] is taken whole, while [2, 0], an empty list or one holding something
// other than a count gives no take.
std::optional<std::vector<std::uint64_t>> take_list(const JsonValue* value) {
  if (!value || !value->is_list() || value->as_list().empty()) return std::nullopt;
  std::vector<std::uint64_t> out;
  out.reserve(value->as_list().size());
  for (const JsonValue& item : value->as_list()) {
    if (!item.is_u64() || item.as_u64() < 1) return std::nullopt;
    out.push_back(item.as_u64());
  }
  return out;
}

// Builds a node from a recorded object, which may be the event that first names it. Only a text
// `id` is required; the path falls back to the id, and the title to the path.
std::optional<ViewNode> project_node(const JsonValue& object, const JsonObject& steps, const JsonObject& types) {
  const std::string* id = text_member(object, "id");
  if (!id) return std::nullopt;
  ViewNode node;
  node.id = *id;
  const std::string* path = text_member(object, "path");
  node.path = path ? *path : *id;
  auto step_entry = steps.find(node.path);
  const std::string* title = step_entry != steps.end() ? text_member(step_entry->second, "title") : nullptr;
  node.title = title ? *title : node.path;
  if (const std::string* step = text_member(object, "step")) node.step = *step;
  node.take = take_list(object.find("take"));
  if (const JsonValue* key = object.find("key"); key && (key->is_text() || key->is_null())) node.key = *key;
  if (const std::string* uses = text_member(object, "uses")) node.uses = *uses;
  const std::string* state = text_member(object, "state");
  // Only "done" carries over as a finished state; anything else starts as "pending" until events
  // change it.
  node.state = state && *state == "done" ? "succeeded" : "pending";
  node.reads = text_elements(object.find("reads"));
  // The type's ports serve only when the object has no `ports` member; one that is not an object
  // blocks them and leaves the node without ports.
  if (const JsonValue* ports = object.find("ports")) {
    if (ports->is_object()) node.ports = *ports;
  } else if (node.uses) {
    auto type = types.find(*node.uses);
    if (type != types.end())
      if (const JsonValue* type_ports = type->second.find("ports"); type_ports && type_ports->is_object())
        node.ports = *type_ports;
  }
  if (const JsonValue* bindings = object.find("bindings"); bindings && bindings->is_list())
    node.bindings = step_bindings(*bindings);
  if (const JsonValue* ib = object.find("interface_bindings")) node.interface_bindings = *ib;
  if (const JsonValue* needs = object.find("needs")) node.needs = text_elements(needs);
  if (const JsonValue* judges = object.find("judges")) node.judges = *judges;
  node.with = object_or_empty(object.find("with"));
  if (const std::string* reason = text_member(object, "reason")) node.error = *reason;
  return node;
}

namespace {
void close_waits(ViewNode& node) { node.open_waits.clear(); }

// Makes a running or waiting node "waiting" exactly while it has open waits, and shows the one
// opened first, since new ones are added at the end. In other states the waiting fields are
// cleared.
void settle_wait_state(ViewNode& node) {
  if (node.state == "running" || node.state == "waiting") {
    node.state = node.open_waits.empty() ? "running" : "waiting";
    if (node.open_waits.empty()) {
      node.waiting_for.reset();
      node.waiting_since.reset();
    } else {
      node.waiting_for = node.open_waits.front().second.route;
      node.waiting_since = node.open_waits.front().second.began;
    }
    return;
  }
  node.waiting_for.reset();
  node.waiting_since.reset();
}


// The time covered by the waits, with overlaps counted once. Waits of 100 to 400, 300 to 600 and
// 900 to 1000 in one invocation merge into 100 to 600 and 900 to 1000, which gives 600. Offsets of
// different invocations count from different starts, so those waits are not merged.
std::uint64_t waited_total(std::vector<AdmittedWait> waits) {
  std::sort(waits.begin(), waits.end(), [](const AdmittedWait& a, const AdmittedWait& b) {
    if (a.invocation != b.invocation) return a.invocation < b.invocation;
    if (a.start != b.start) return a.start < b.start;
    return a.end < b.end;
  });
  std::uint64_t total = 0;
  const AdmittedWait* current = nullptr;
  std::uint64_t start = 0, end = 0;
  for (const AdmittedWait& w : waits) {
    if (!current || w.invocation != current->invocation || w.start > end) {
      if (current) total += end - start;
      current = &w;
      start = w.start;
      end = w.end;
    } else {
      end = std::max(end, w.end);
    }
  }
  if (current) total += end - start;
  return total;
}

}  // namespace

ViewNode* ReplayNodes::find(std::string_view id) {
  auto it = by_id.find(std::string(id));
  return it == by_id.end() ? nullptr : &nodes[it->second];
}

void ReplayNodes::append(ViewNode node) {
  // With a repeated id the first node keeps it; the later one is listed, but `find` does not reach
  // it.
  by_id.try_emplace(node.id, nodes.size());
  nodes.push_back(std::move(node));
}

void ReplayNodes::node_event(std::string_view name, const JsonValue& event) {
  // Folded before the early returns, so `folders` sees events without an id too, and has this
  // event when `folder_of` is asked below.
  folders.fold(event);
  const std::string* id = text_member(event, "id");
  if (!id) return;
  ViewNode* node = find(*id);
  if (!node) {
    auto made = project_node(event, steps, types);
    if (!made) return;
    append(std::move(*made));
    node = &nodes.back();
  }
  event_node_ids.emplace(*id);

  if (!node->step)
    if (const std::string* step = text_member(event, "step")) node->step = *step;
  if (!node->take) node->take = take_list(event.find("take"));
  // The step and take above are filled only when missing; from here on, what the event carries
  // replaces what the node had.
  if (const std::string* uses = text_member(event, "uses")) node->uses = *uses;
  if (const JsonValue* ports = event.find("ports"); ports && ports->is_object()) node->ports = *ports;
  if (const JsonValue* bindings = event.find("bindings"); bindings && bindings->is_list())
    node->bindings = step_bindings(*bindings);
  if (const JsonValue* needs = event.find("needs")) node->needs = text_elements(needs);
  if (const JsonValue* judges = event.find("judges")) node->judges = *judges;
  if (const JsonValue* reads = event.find("reads")) node->reads = text_elements(reads);
  if (const JsonValue* with = event.find("with")) {
    node->with = object_or_empty(with);
    record_value_files(node->with, Placement::Input, {}, artifact_index);
  }

  // The node may have run before, so the results, duration and waits of an earlier attempt are
  // wiped. `reads` and `with` become empty when the event lacks them, unlike above.
  if (name == "node_started") {
    node->state = "running";
    node->error.reset();
    node->cache.reset();
    node->duration_ms.reset();
    node->outputs.clear();
    node->started_at = event_time(starts, event);
    node->waited_ms.reset();
    node->admitted_waits.clear();
    if (const std::string* path = text_member(event, "path")) node->path = *path;
    node->reads = text_elements(event.find("reads"));
    node->with = object_or_empty(event.find("with"));
  } else if (name == "node_finished") {
    node->state = "succeeded";
    node->outputs = object_or_empty(event.find("outputs"));
    const std::string* cache = text_member(event, "cache");
    node->cache = cache ? std::optional<std::string>(*cache) : std::nullopt;
    node->error.reset();
    record_value_files(node->outputs, Placement::NodeOutput,
                       folders.folder_of(node->path, runtime::instance_path_of(node->id)), artifact_index);
    node->duration_ms = count_member(event, "duration_ms");
  } else {
    // Names other than started, finished and failed all land on "skipped".
    node->state = name == "node_failed" ? "failed" : "skipped";
    node->outputs.clear();
    node->cache.reset();
    const std::string* error = text_member(event, "error");
    const std::string* reason = text_member(event, "reason");
    if (error && !error->empty()) node->error = *error;
    else if (reason) node->error = *reason;
    else node->error.reset();
    node->duration_ms = count_member(event, "duration_ms");
  }
  close_waits(*node);
  settle_wait_state(*node);
}

// Drops the open waits, which puts a waiting node back to "running"; `admitted_waits` stays, so
// time already waited still counts.
void ReplayNodes::retry(const JsonValue& event) {
  const std::string* id = text_member(event, "id");
  ViewNode* node = id ? find(*id) : nullptr;
  if (!node) return;
  close_waits(*node);
  settle_wait_state(*node);
}

void ReplayNodes::call_wait(bool admitted, const JsonValue& event, const std::optional<Dating>& dating) {
  const std::string* id = text_member(event, "id");
  ViewNode* node = id ? find(*id) : nullptr;
  // A wait event for a node that is not running or waiting is ignored, so a late one cannot bring
  // back an ended step.
  if (!node || (node->state != "running" && node->state != "waiting")) return;
  const std::string* call = text_member(event, "call");
  std::optional<std::string> key = call ? std::optional<std::string>(*call) : std::nullopt;
  auto it = std::find_if(node->open_waits.begin(), node->open_waits.end(),
                         [&](const auto& entry) { return entry.first == key; });
  if (!admitted) {
    // A second opening for the same call changes nothing, so `began` stays that of the first.
    if (it == node->open_waits.end()) {
      OpenWait wait;
      if (const std::string* route = text_member(event, "route")) wait.route = *route;
      wait.began = event_time(starts, event);
      if (dating) {
        wait.invocation = dating->invocation;
        wait.offset = dating->offset;
      }
      node->open_waits.emplace_back(std::move(key), std::move(wait));
    }
  } else if (it != node->open_waits.end()) {
    OpenWait wait = std::move(it->second);
    node->open_waits.erase(it);
    // Counted only when opened and admitted in the same invocation, since offsets of two
    // invocations cannot be subtracted. `max` turns an end before its start into a wait of zero
    // instead of a wrapped unsigned number.
    if (wait.invocation && dating && dating->invocation == *wait.invocation)
      node->admitted_waits.push_back({*wait.invocation, wait.offset, std::max(dating->offset, wait.offset)});
    node->waited_ms = waited_total(node->admitted_waits);
  }
  settle_wait_state(*node);
}

// Waits still open from before this start are dropped on every node; waiting nodes return to
// "running" until later events or `terminal_pass` change them.
void ReplayNodes::run_started() {
  for (ViewNode& node : nodes) {
    close_waits(node);
    settle_wait_state(node);
  }
}

void ReplayNodes::terminal_pass() {
  for (ViewNode& node : nodes) {
    if (node.state == "running" || node.state == "waiting") {
      // Set first, as `settle_wait_state` would otherwise put the node back to "running".
      node.state = "failed";
      close_waits(node);
      settle_wait_state(node);
      node.error = std::string(kInterruptedError);
      node.interrupted = true;
    } else if (node.state == "pending") {
      node.state = "skipped";
    }
  }
}

}  // namespace zu::viewer
