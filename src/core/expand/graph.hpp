#pragma once
// The expanded graph: what expansion makes of a workflow. Every step instance with its wiring, routes,
// prices and state; the repeats a later phase expands; the display scopes; the node types used; the
// workflow's evaluated outputs; the problems that refuse the plan; and the results known while planning.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/project/takes_file.hpp"
#include "core/registry/node_registry.hpp"
#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/project/step.hpp"
#include "core/routes/route.hpp"
#include "core/spec/name_map.hpp"
#include "core/value/value.hpp"

namespace zu::core {

// One refusal of the plan.
struct Problem {
  std::string where;
  std::string message;
  friend bool operator==(const Problem&, const Problem&) = default;
};

// The first of every group of problems equal in `where` and `message`, in list order.
std::vector<Problem> dedup_problems(const std::vector<Problem>& problems);

// Held in one byte, in this order.
enum class InstanceState : std::uint8_t { Planned, Maybe, Absent, Blocked, Failed, Done };
// "planned", "maybe", ...
std::string_view instance_state_name(InstanceState state);

// A route bound to one capability of an instance. Bound routes share one copy of each table entry.
struct BoundRoute {
  std::shared_ptr<const Route> route;
  std::string fingerprint;  // the route's identity digest
};
using BoundRoutes = NameMap<BoundRoute>;  // capability to route, in binding order

// One priced paid capability of an instance: one call's range times the calls.
struct PriceLine {
  std::string capability;
  std::string route;  // <model>@<provider>
  Usd low;
  Usd high;
  std::uint32_t calls = 0;
  friend bool operator==(const PriceLine&, const PriceLine&) = default;
};

// What a binding's source port names, in this order.
enum class SourceKind : std::uint8_t { Output, Fact, ScopeInput, ScopeOutput };
std::string_view source_kind_name(SourceKind kind);

// A named connection from what an instance or scope reads to the with-entry that reads it. Ordered
// by source, source port, target port, then kind; for display only.
struct Binding {
  std::string source;
  std::string source_port;
  std::string target_port;
  SourceKind source_kind = SourceKind::Output;
  friend auto operator<=>(const Binding&, const Binding&) = default;
};
using BindingSet = std::set<Binding>;

// The interface of a display scope: an imported workflow's inputs by name and its outputs.
struct ScopePorts {
  std::map<std::string, JsonValue, std::less<>> inputs;
  std::vector<std::string> outputs;
};

// A box of the drawn plan: a group, a take of a regenerating group, or an imported workflow.
struct Scope {
  std::string id;  // "scope:" and the instance-id form of path and take
  std::optional<std::string> parent;
  std::string kind;  // "group" or "workflow"
  std::string path;
  std::string step;
  std::vector<std::uint32_t> take;
  std::string title;
  std::optional<std::string> source;
  ScopePorts ports;
  std::vector<Binding> input_bindings;
  std::vector<Binding> output_bindings;
  std::vector<std::string> nodes;
  std::vector<std::string> pending;
};

// One step instance.
struct Instance {
  std::string id;    // path, "#", the takes
  std::string path;  // with repeat keys: entity['ada'].draw
  std::string step;  // the declared path: entity.draw
  std::vector<std::uint32_t> take;
  std::string uses;
  std::shared_ptr<const NodeType> node_type;
  ValueObject with;
  BoundRoutes routes;
  std::vector<PriceLine> price_lines;
  std::optional<std::string> identity;  // none while a with-value is pending
  // The small fields side by side: ten thousand instances of a matrix held 160 KB of padding between them.
  InstanceState state = InstanceState::Planned;
  bool at_plan = false;
  std::uint32_t phase = 1;
  std::optional<std::string> key;
  std::optional<std::string> judges;  // the judged instance's id
  std::vector<std::string> judged_by;
  std::vector<std::string> needs;
  PendingSet read_set;  // instances whose known results the with-values read
  std::vector<Binding> bindings;
  std::vector<Binding> interface_bindings;
  StepView view = false;
  std::optional<std::string> reason;
  std::optional<std::string> scope;
  // A judge's: what a rejecting verdict does, held by its step; none on other instances, which reject
  // nothing (the default, fail).
  std::shared_ptr<const OnReject> on_reject;
};

using InstanceMap = tsl::ordered_map<std::string, Instance, JsonKeyHash, JsonKeyEqual,
                                     std::allocator<std::pair<std::string, Instance>>,
                                     std::vector<std::pair<std::string, Instance>>>;

// A repeat over a list known only at run time.
struct PendingRepeat {
  std::string path;
  std::string step;
  PendingSet waiting_on;
  Usd item_high;
  std::uint32_t max = 1;
  std::uint32_t phase = 1;
  std::optional<std::string> scope;
};

// A result that exists for an instance while planning.
enum class ResultOutcome : std::uint8_t { Succeeded, Failed, Other };
struct KnownResult {
  ResultOutcome outcome = ResultOutcome::Succeeded;
  std::optional<std::string> message;
  ValueObject outputs;
  JsonObject facts;
  bool failed() const { return outcome == ResultOutcome::Failed; }
};
using KnownResults = tsl::ordered_map<std::string, KnownResult, JsonKeyHash, JsonKeyEqual,
                                      std::allocator<std::pair<std::string, KnownResult>>,
                                      std::vector<std::pair<std::string, KnownResult>>>;

// The known results an expansion looked at, each instance's own lookup for its state aside.
struct ResultReads {
  std::unordered_set<std::string, JsonKeyHash, JsonKeyEqual> ids;
  bool all = false;  // it went through every known result (a regenerating take's feedback)
};

struct ExpandedGraph {
  std::optional<Usd> ceiling;
  std::vector<Scope> scopes;
  InstanceMap instances;
  std::vector<PendingRepeat> pending;
  NameMap<std::shared_ptr<const NodeType>> types;  // by `uses` as written, in first-use order
  std::vector<Problem> problems;                   // final, de-duplicated
  // Beyond the plan document:
  std::vector<Problem> expansion_problems;  // as recorded, in order
  ValueObject outputs;
  NameMap<std::shared_ptr<const JsonValue>> workflow_documents;  // source label to loaded document
  PendingSet cached;  // instances whose results the store holds
  ResultReads results_read;
};

// The ids the pending values of its with-values wait on.
PendingSet instance_waiting_set(const Instance& instance);
// Its read set, what its with-values wait on and its needs, without its own id.
PendingSet instance_reads_set(const Instance& instance);
Usd instance_low_usd(const Instance& instance);
Usd instance_high_usd(const Instance& instance);
// An item's high times the most items, saturating.
Usd repeat_worst_case(const PendingRepeat& repeat);
// What a rejecting verdict of the instance does: its judge step's on_reject, or the default.
const OnReject& instance_on_reject(const Instance& instance);
// Whether the type makes a paid call: a capability, or declared calls.
bool makes_paid_calls(const NodeType& type);

}  // namespace zu::core
