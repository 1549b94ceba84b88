#pragma once
// One record of a run's event log as its writers build it: a tagged variant with one alternative per
// kind, in the order of RunEventKind, and the writing of each kind's own members after the envelope.
// Values come in converted: `with` and `outputs` hold encoded event values, `facts` plain JSON.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "runtime/events/event_kind.hpp"
#include "runtime/protocol/display_scope.hpp"

namespace zu::runtime {

// An instance's declaration as the engine knows it at run time. `node_started` always carries it;
// `node_failed` and `node_skipped` carry all of it or none.
struct NodeDeclaration {
  std::string uses;
  std::vector<std::string> reads;
  // Every instance of a node type declares the same ports: one value serves a whole run's steps.
  std::shared_ptr<const core::JsonValue> ports;  // none when the caller has none
  std::vector<Binding> bindings;
  std::vector<std::string> needs;
  std::optional<std::string> judges;
};

// Capability to route text, in the order the instance names them.
using RoutePairs = std::vector<std::pair<std::string, std::string>>;

namespace events {

struct CancelRequested {
  std::string source;  // "cli", "signal" or "sdk"
};
struct ScopesUpdated {
  core::JsonValue scopes;
  core::JsonValue node_interface_bindings;
  core::JsonValue instances;
  core::JsonValue pending;
};
struct RunStarted {
  std::string workflow;
  std::optional<std::string> name;
  std::string created_at;
  bool resumed = false;
  std::optional<core::Usd> ceiling;
  core::Usd charged;
  core::Usd estimate_low;  // written as they are, without the floor at zero
  core::Usd estimate_high;
  bool stand_in = false;
  std::optional<core::JsonValue> repeat;
};
struct PhasePlanned {
  std::uint32_t phase = 1;
  std::uint64_t steps = 0;
  core::Usd high;
};
struct NodeStarted {
  std::string id;
  std::string path;
  std::string step;
  std::vector<std::uint32_t> take;
  std::optional<std::string> identity;
  NodeDeclaration declaration;
  RoutePairs routes;
  core::JsonObject with;
};
struct NodeFinished {
  std::string id;
  std::string path;
  bool cache_hit = false;
  core::JsonObject outputs;
  core::JsonObject facts;
  std::uint64_t duration_ms = 0;
};
struct NodeFailed {
  std::string id;
  std::string path;
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<core::JsonObject> facts;
  std::optional<std::uint64_t> duration_ms;
  std::optional<NodeDeclaration> declaration;
};
struct NodeSkipped {
  std::string id;
  std::string path;
  std::optional<std::string> reason;
  bool blocked = false;
  std::optional<std::string> error;
  std::optional<core::JsonObject> facts;
  std::optional<std::uint64_t> duration_ms;
  std::optional<NodeDeclaration> declaration;
};
struct NodeRetry {
  std::string id;
  std::uint32_t attempt = 1;
  std::string error;
};
struct Call {
  std::string id;
  std::string capability;
  std::string route;
  std::string call;
  bool cached = false;
  std::optional<core::Usd> cost;
  bool stand_in = false;
};
struct CallWaiting {
  std::string id;
  std::string capability;
  std::string route;
  std::string call;
};
struct CallAdmitted {
  std::string id;
  std::string capability;
  std::string route;
  std::string call;
};
struct BudgetReserved {
  std::string node_id;
  core::Usd amount;
  std::optional<std::string> call;
};
struct BudgetSettled {
  std::string node_id;
  core::Usd charged;
  bool reported = false;
  std::optional<std::string> reason;  // why the hold's attempt failed, when it did
};
struct BudgetRefused {
  std::string node_id;
  core::Usd needed;
  core::Usd remaining;
  std::optional<core::Usd> ceiling;
};
struct Problem {
  std::string where;
  std::string message;
};
struct RunFinished {
  bool ok = false;
  bool incomplete = false;
  std::optional<std::string> stopped;
  core::Usd charged;
  std::vector<std::string> failed;
  core::JsonObject outputs;
};
struct RunCancelled {
  std::string reason;
  core::Usd charged;
};

}  // namespace events

using RunEvent =
    std::variant<events::CancelRequested, events::ScopesUpdated, events::RunStarted, events::PhasePlanned,
                 events::NodeStarted, events::NodeFinished, events::NodeFailed, events::NodeSkipped,
                 events::NodeRetry, events::Call, events::CallWaiting, events::CallAdmitted,
                 events::BudgetReserved, events::BudgetSettled, events::BudgetRefused, events::Problem,
                 events::RunFinished, events::RunCancelled>;
static_assert(std::variant_size_v<RunEvent> == kRunEventKindCount);

inline RunEventKind run_event_kind(const RunEvent& event) { return static_cast<RunEventKind>(event.index()); }

// The kind's own members in their listed order. Amounts named `*_usd` are dollars as JSON numbers, a
// negative amount written as 0; string-or-null members are always written.
core::JsonObject run_event_members(const RunEvent& event);
// The same, moving the event's parts into the members instead of copying them.
core::JsonObject run_event_members(RunEvent&& event);
// Puts the members at the end of an object (a member already there keeps its place, takes the value).
void put_run_event_members(core::JsonObject& out, const RunEvent& event);
void put_run_event_members(core::JsonObject& out, RunEvent&& event);

}  // namespace zu::runtime
