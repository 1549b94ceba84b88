#pragma once
// The run driver's entry: `drive_run` turns a checked plan into a run (folder, event log, budget, call
// services, `run_started`, control owner, signal cancellation, identity lines, viewer), drives it to
// its single terminal event and saves the control receipt. What lies outside the run side comes in as
// small seams the run verb fills: the workflow's expansion, step preparation, the steps' outside
// roads, the control owner, the viewer, the closers of the engine's parts, and the arming of the
// process's signal handling.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error/error_record.hpp"
#include "core/expand/graph.hpp"
#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/executor/steps/step_dispatch.hpp"
#include "runtime/runner/drive/step_task.hpp"
#include "runtime/runner/drive/run_outcome.hpp"

namespace zu::runtime {

using PlanSink = std::function<void(std::string& piece)>;

// The workflow as the run expands it, with the results gathered so far.
struct RunWorkflow {
  std::string id;
  // One expansion with the results known now.
  std::function<core::Result<core::ExpandedGraph>(const core::KnownResults&)> expand;
  // The run's copy of the plan (`plan.json`) for a plan digest, written as text in pieces to the sink.
  std::function<void(const std::string& digest, const PlanSink& sink)> write_plan;
  // The concurrency key of an instance with its limit, when its step declares one.
  std::function<std::optional<std::pair<std::string, std::uint32_t>>(const core::Instance&)> concurrency;
  // The step budgets of an instance, for charges an earlier invocation recorded.
  StepBudgetLookup step_budgets;
  // Hands the plan's graph over, or lets it go and gives none: called once the run has read what it
  // needs of it (the plan document, the step budgets, the ceiling and the estimate) and before its own
  // first graph is made. A graph handed over is that first graph when the recorded results settle no
  // more than their own instances (`settle_known_results`); otherwise the run expands anew.
  std::function<std::optional<core::ExpandedGraph>()> take_plan;
  core::KnownResults results;  // filled with what an earlier invocation recorded on resume
};

// The instance made ready to run, or the refusal that fails it.
using StepPreparer =
    std::function<std::expected<std::shared_ptr<const InstanceContext>, std::string>(const core::Instance&)>;

// A live run's control owner, as the run start holds it.
class RunControlOwner {
 public:
  virtual ~RunControlOwner() = default;
  // The receipt of the committed terminal event; false when it could not be saved.
  virtual bool save_receipt(const core::JsonValue& terminal_event) = 0;
};
using ControlStarter = std::function<std::unique_ptr<RunControlOwner>(
    const std::filesystem::path& folder, std::string_view plan, std::string_view invocation_id,
    std::shared_ptr<RunAdmission> admission, StopSignal stop)>;

// What closing the run's resources waits for, in order (the node-host pool, the registry's closers,
// the stand-in answerer): each answers whether it closed cleanly.
using RunCloser = std::function<boost::asio::awaitable<bool>()>;

struct RunViewerHooks {
  bool show = false;
  bool standalone = false;
  bool service_known = false;
  std::function<void()> register_with_service;  // registers the run and reports its view
  std::function<bool()> start_own_viewer;       // false when it cannot start
  std::function<void(std::string_view)> print_error;  // the program's error line
};

// The providers whose key a live run lacks, each with its key's variable.
using MissingKeys = std::map<std::string, std::string, std::less<>>;

// Everything the run is driven with beside the plan.
struct RunDriverServices {
  boost::asio::any_io_executor runtime;
  std::shared_ptr<const CallEngine> calls;
  std::filesystem::path project_root;
  std::vector<std::filesystem::path> folders;  // the engine's folders messages show relative to the root
  std::vector<std::string> plan_billed;        // providers whose adapters are billed by plan
  StepPreparer prepare;
  StepRoads roads;
  StepWork work;  // the step's work; dispatch_step when not given
  std::vector<RunCloser> closers;
  std::function<boost::asio::awaitable<void>()> stand_in_exited;  // completes when the stand-in ends on its own
  ControlStarter control;
  RunViewerHooks viewer;
  std::function<void()> arm;  // arms the process's signal handling for the run
  std::shared_ptr<InterruptSource> interrupts;  // the process's signals when not given
  const char* cancel_source = nullptr;  // VELTO_ZU_CANCEL_SOURCE as read
  // Opens the invocation's event log; the file of the run folder when not given.
  std::function<std::expected<std::shared_ptr<EventLog>, std::error_code>(
      const std::filesystem::path& path, std::string_view invocation_id, std::string_view plan)>
      open_log;
  std::ostream* out = nullptr;  // standard output when not given
  std::ostream* err = nullptr;  // standard error when not given
};

class FolderReadAhead;

struct RunRequest {
  std::optional<core::Usd> approved;  // --yes-up-to
  std::filesystem::path folder;
  std::string display;  // the folder as the verb shows it
  bool resume = false;
  std::optional<std::string> name;
  std::optional<core::JsonValue> repeat;
  bool stand_in = false;
  std::optional<std::filesystem::path> index_root;  // the project root whose run index records the folder
  std::filesystem::path store_root;
  std::shared_ptr<FolderReadAhead> read_ahead;  // the folder's plan and log, read while the run planned
};

using RunStartResult = std::variant<RunOutcome, core::ErrorRecord>;

class CheckedPlan;

// Whether a plan may run: its problems, a live run's ceiling, the provider keys and the programs its
// steps still to run need (`find_program`: PATH and the override variable when not given). The run
// verb checks once, before it chooses the run's folder, and hands the checked plan to `drive_run`.
core::Result<CheckedPlan> check_run_preconditions(const core::ExpandedGraph& plan, bool live,
                                                  const std::vector<std::string>& plan_billed,
                                                  const MissingKeys& missing_keys,
                                                  const std::function<bool(std::string_view)>& find_program);

// A plan that passed `check_run_preconditions`, which alone makes one; it refers to the graph checked,
// which must outlive it.
class CheckedPlan {
 public:
  const core::ExpandedGraph& graph() const { return *graph_; }

 private:
  explicit CheckedPlan(const core::ExpandedGraph& graph) : graph_(&graph) {}
  friend core::Result<CheckedPlan> check_run_preconditions(const core::ExpandedGraph&, bool,
                                                           const std::vector<std::string>&, const MissingKeys&,
                                                           const std::function<bool(std::string_view)>&);
  const core::ExpandedGraph* graph_;
};

// `plan` is the graph planning made, checked; `plan_digest` its digest (none when an input holds a
// value only a run produces). The graph is not read after `workflow.take_plan` is called. Runs on the
// verb's thread and blocks it, never on a worker of the runtime.
RunStartResult drive_run(RunDriverServices& services, const CheckedPlan& plan, std::optional<std::string> plan_digest,
                         RunWorkflow& workflow, const RunRequest& request);

}  // namespace zu::runtime
