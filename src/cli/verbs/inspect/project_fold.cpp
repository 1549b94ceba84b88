/*
 * Folds event records, in the order given, into one document holding the latest state of each
 * instance and the latest run-level records. Node events replace an instance's state outright,
 * while call events only move it between running and waiting. The calls still waiting are kept
 * beside the states and decide which route is shown. Order matters: call events count only once
 * the instance has started.
 */
#include "cli/verbs/inspect/project_fold.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <string>
#include <utility>

#include <tsl/ordered_map.h>

#include "cli/print/print.hpp"
#include "cli/print/run_lookups.hpp"
#include "cli/verbs/verb_support.hpp"

namespace zu::cli {
namespace {

using core::JsonObject;
using core::JsonValue;

// Call key (absent for a call without one) to its route; insertion order is the waiting order.
using WaitingCalls = std::vector<std::pair<std::optional<std::string>, JsonValue>>;

JsonValue member_or_null(const JsonValue& event, std::string_view name) {
  const JsonValue* v = event.find(name);
  return v ? *v : JsonValue(nullptr);
}

// Decides when a failure's `error` gives way to its `reason`: null, false, zero, "", [] and {} are
// empty, but the text "0" is not.
bool is_empty_value(const JsonValue& v) {
  if (v.is_null()) return true;
  if (v.is_bool()) return !v.as_bool();
  if (v.is_u64()) return v.as_u64() == 0;
  if (v.is_i64()) return v.as_i64() == 0;
  if (v.is_f64()) return v.as_f64() == 0.0;
  if (v.is_text()) return v.as_text().empty();
  if (v.is_list()) return v.as_list().empty();
  return v.as_object().empty();
}

JsonValue state_object(std::string_view state, JsonValue path) {
  JsonObject o;
  o.insert({"state", JsonValue(state)});
  o.insert({"path", std::move(path)});
  return JsonValue(std::move(o));
}

class Fold {
 public:
  void apply(const JsonValue& event) {
    if (!event.is_object()) return;
    const JsonValue* kind = event.find("event");
    if (!kind || !kind->is_text()) return;
    const std::string& name = kind->as_text();
    const JsonValue* id_value = event.find("id");
    std::optional<std::string> id;
    // An id that is not text counts as absent, which run-level events tolerate and the others do
    // not.
    if (id_value && id_value->is_text()) id = id_value->as_text();

    if (name == "run_started" || name == "run_finished" || name == "run_cancelled") {
      if (name == "run_started") {
        // A new start ends the waits left from before it: those instances go back to running,
        // while finished, failed and skipped ones keep their state.
        auto ids = std::move(waiting_order_);
        waiting_.clear();
        // A moved-from vector has unspecified contents, so it is cleared explicitly.
        waiting_order_.clear();
        for (const auto& i : ids) apply_waiting_rule(i, nullptr);
      }
      JsonValue copy = event;
      copy.as_object().erase("kind");
      // A later record of the same name replaces the value but keeps the first one's place in the
      // order.
      run_[name] = std::move(copy);
      return;
    }
    if (!id) return;
    if (name == "node_retry" || name == "node_started" || name == "node_skipped" || name == "node_finished" ||
        name == "node_failed") {
      drop_waiting(*id);
      if (name == "node_retry") {
        // A retry changes only an instance that is running or waiting; after a failure record the
        // failed state stays.
        apply_waiting_rule(*id, nullptr);
      } else if (name == "node_started") {
        // A fresh object drops any error, cache word or facts left by an earlier attempt.
        instances_[*id] = state_object("running", member_or_null(event, "path"));
      } else if (name == "node_finished") {
        JsonValue s = state_object("succeeded", member_or_null(event, "path"));
        s.as_object().insert({"cache", member_or_null(event, "cache")});
        const JsonValue* facts = event.find("facts");
        s.as_object().insert({"facts", facts ? *facts : JsonValue(JsonObject{})});
        instances_[*id] = std::move(s);
      } else {
        JsonValue s = state_object(name == "node_failed" ? "failed" : "skipped", member_or_null(event, "path"));
        JsonValue error = member_or_null(event, "error");
        if (is_empty_value(error)) error = member_or_null(event, "reason");
        s.as_object().insert({"error", std::move(error)});
        instances_[*id] = std::move(s);
      }
      return;
    }
    if (name == "call_waiting" || name == "call_admitted") {
      // Call events for an unknown or already settled instance are ignored, so a late one cannot
      // revive it.
      if (!running_or_waiting(*id)) return;
      auto [it, fresh] = waiting_.try_emplace(*id);
      if (fresh) waiting_order_.push_back(*id);
      WaitingCalls& calls = it->second;
      std::optional<std::string> call;
      if (const JsonValue* c = event.find("call"); c && c->is_text()) call = c->as_text();
      auto found = std::find_if(calls.begin(), calls.end(), [&](const auto& e) { return e.first == call; });
      if (name == "call_waiting") {
        // A repeated wait keeps its first route and place. Calls without a key compare equal, so
        // several of them count as one.
        if (found == calls.end()) calls.emplace_back(call, member_or_null(event, "route"));
      } else if (found != calls.end()) {
        calls.erase(found);
      }
      // The longest-waiting call names the route. With calls a on r1 and b on r2 the state shows
      // r1; admitting a shows r2, and admitting b too returns the instance to running.
      apply_waiting_rule(*id, calls.empty() ? nullptr : &calls.front().second);
    }
  }

  // Callable only on an expiring Fold, as the last step after every event is applied.
  JsonValue document() && {
    JsonObject instances;
    for (auto& [id, state] : instances_) instances.insert({id, std::move(state)});
    JsonObject run;
    for (auto& [name, event] : run_) run.insert({name, std::move(event)});
    JsonObject doc;
    doc.insert({"instances", JsonValue(std::move(instances))});
    doc.insert({"run", JsonValue(std::move(run))});
    return JsonValue(std::move(doc));
  }

 private:
  bool running_or_waiting(const std::string& id) const {
    auto it = instances_.find(id);
    if (it == instances_.end()) return false;
    const JsonValue* s = it->second.find("state");
    return s && s->is_text() && (s->as_text() == "running" || s->as_text() == "waiting");
  }

  void drop_waiting(const std::string& id) {
    // Both containers are changed together, so the order list holds no id without an entry.
    if (waiting_.erase(id) != 0) std::erase(waiting_order_, id);
  }

  // A null `route` means nothing is waited for. The state is rebuilt with only its path carried
  // over, so an old `waiting_for` disappears.
  void apply_waiting_rule(const std::string& id, const JsonValue* route) {
    if (!running_or_waiting(id)) return;
    JsonValue& current = instances_[id];
    JsonValue path = member_or_null(current, "path");
    if (route) {
      JsonValue s = state_object("waiting", std::move(path));
      s.as_object().insert({"waiting_for", *route});
      current = std::move(s);
    } else {
      current = state_object("running", std::move(path));
    }
  }

  tsl::ordered_map<std::string, JsonValue> instances_;
  tsl::ordered_map<std::string, JsonValue> run_;
  std::unordered_map<std::string, WaitingCalls> waiting_;
  // Holds the keys of `waiting_` in first-wait order, which the unordered map cannot give; each id
  // stands here once.
  std::vector<std::string> waiting_order_;
};

}  // namespace

core::JsonValue project_run_events(const std::vector<core::JsonValue>& events) {
  Fold fold;
  for (const auto& e : events) fold.apply(e);
  return std::move(fold).document();
}

VerbResult project_verb(ProjectArgs args) {
  ZU_TRY(cwd, working_directory());
  ZU_TRY(events, read_run_events(cwd / args.run, args.run, true));
  print_json(project_run_events(events));
  return 0;
}

}  // namespace zu::cli
