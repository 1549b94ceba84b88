#pragma once
// What one invocation's main loop owns: the run's services and logs, the results gathered so far,
// the steps running with what each needs when it reports, the failures, the last scopes snapshot, the
// run channel's receiving side and the step tasks started.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/expand/graph.hpp"
#include "core/json/json.hpp"
#include "runtime/async/task.hpp"
#include "runtime/budget/phase_planning.hpp"
#include "runtime/budget/schedule_view.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/runner/drive/run_channel.hpp"
#include "runtime/runner/drive/run_driver.hpp"

namespace zu::runtime {

struct RunningStep {
  std::string path;
  std::optional<NodeDeclaration> declaration;
  StopSignal stop;
  std::optional<std::string> key;
};

// What the last `scopes_updated` of this invocation held, to tell whether a new graph changes it.
struct ScopesMemo {
  struct Row {
    std::string id;
    std::string step;
    std::vector<std::uint32_t> take;
    std::optional<std::string> key;
    bool operator==(const Row&) const = default;
  };
  core::JsonValue scopes;      // a list
  core::JsonValue interfaces;  // an object
  core::JsonValue pending;     // a list
  std::vector<Row> rows;       // the instances that are not absent, in graph order
  bool operator==(const ScopesMemo&) const = default;
};

struct RunState {
  RunDriverServices* services = nullptr;
  const RunRequest* request = nullptr;
  RunWorkflow* workflow = nullptr;
  std::string events_path;
  std::shared_ptr<EventLog> log;
  std::shared_ptr<BudgetLedger> ledger;
  std::shared_ptr<CallServices> calls;
  std::shared_ptr<RunStepFolders> step_folders;  // the folders the recorded steps hold, then the new ones'
  std::unordered_map<std::string, RunningStep> running;
  RunningCounts concurrency;
  std::unordered_map<std::string, std::string> stopping;
  std::vector<std::pair<std::string, std::optional<std::string>>> failures;
  std::optional<ScopesMemo> last_scopes;
  struct DeclaredPorts {
    std::shared_ptr<const core::NodeType> type;  // keeps the key's node type alive
    std::shared_ptr<const core::JsonValue> ports;
  };
  std::unordered_map<const core::NodeType*, DeclaredPorts> declared_ports;
  PhaseMemo phases;
  RunChannelReceiver channel;
  std::vector<TaskHandle<void>> tasks;
  std::optional<bool> cleanup_verified;
  bool stand_in_exited = false;
  std::uint64_t passes = 0;
  std::uint64_t results_changes = 0;  // every result put in this invocation counts one
};

// The loop from the first graph (or the error expanding it) to the terminal event.
core::Result<RunOutcome> run_plan(RunState& state, core::Result<core::ExpandedGraph> first);
// A step's outcome as the expansion's known result of its instance.
core::KnownResult known_result_of(StepOutcome outcome);

// Closes the run's resources once and remembers whether that went cleanly.
bool close_run_resources(RunState& state);
// Waits for every step task started, in the order started.
void join_step_tasks(RunState& state);

}  // namespace zu::runtime
