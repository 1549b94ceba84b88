#pragma once
// The run driver's entry: `drive_run` turns a checked plan into a run (folder, event log, budget, call
// services, `run_started`, control owner, signal cancellation, identity lines, viewer), drives it to
// its single terminal event and saves the control receipt. What lies outside the run side comes in
// through the workflow's expansion and three seams: the steps (their preparation, work, roads and the
// engine's parts they use), the presentation (the viewer) and the environment (log, streams, signals,
// local control, programs), each but the steps with the process's own as its default.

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
#include "runtime/executor/step_dispatch.hpp"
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
  // The concurrency key of an instance with its limit, when its step declares one; none by default.
  std::function<std::optional<std::pair<std::string, std::uint32_t>>(const core::Instance&)> concurrency =
      [](const core::Instance&) { return std::optional<std::pair<std::string, std::uint32_t>>(); };
  // The step budgets of an instance, for charges an earlier invocation recorded; none by default.
  StepBudgetLookup step_budgets = [](std::string_view) { return std::vector<StepBudget>(); };
  // Hands the plan's graph over, or lets it go and gives none (the default): called once the run has
  // read what it needs of it (the plan document, the step budgets, the ceiling and the estimate) and
  // before its own first graph is made. A graph handed over is that first graph when the recorded
  // results settle no more than their own instances (`settle_known_results`); otherwise the run
  // expands anew.
  std::function<std::optional<core::ExpandedGraph>()> take_plan = [] { return std::optional<core::ExpandedGraph>(); };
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

// One part of the engine the run closes at its end; whether it closed cleanly.
using RunCloser = std::function<boost::asio::awaitable<bool>()>;
// Closes each in order, every one tried even after one that did not close cleanly: whether all did.
boost::asio::awaitable<bool> close_each(std::vector<RunCloser> closers);

// How the run's steps are made ready and worked, and the parts of the engine they use.
class RunSteps {
 public:
  virtual ~RunSteps() = default;
  virtual std::expected<std::shared_ptr<const InstanceContext>, std::string> prepare(const core::Instance& instance) = 0;
  // A step's roads out of the run; the driver words its own refusal of a step through their `shorten`.
  virtual StepRoads roads() const { return {}; }
  // One step's work: `dispatch_step` on a runtime worker.
  virtual boost::asio::awaitable<StepReport> work(StepTask task);
  // Closes the parts the steps used (the node-host pool, the providers, the stand-in answerer), once,
  // after the last step: whether all closed cleanly.
  virtual boost::asio::awaitable<bool> close();
  // Completes when the run's stand-in answerer ends on its own; never for a run without one.
  virtual boost::asio::awaitable<void> stand_in_exited();
};

// What the run shows beside the lines it prints: its viewer, opened once the run has said where it
// is; none by default.
class RunPresentation {
 public:
  virtual ~RunPresentation() = default;
  // A viewer that cannot be opened is said to the user here; the run goes on.
  virtual void show_viewer() {}
};

// The process a run lives in: where its log is written, the streams it speaks on, the signals and the
// local control through which it is cancelled, and the programs its steps start. Each default is the
// process's own; a test overrides what it fakes.
class RunEnvironment {
 public:
  virtual ~RunEnvironment() = default;
  // The invocation's event log: the run folder's file, appended to.
  virtual std::expected<std::shared_ptr<EventLog>, std::error_code> open_log(const std::filesystem::path& path,
                                                                             std::string_view invocation_id,
                                                                             std::string_view plan);
  virtual std::ostream& out();  // standard output
  virtual std::ostream& err();  // standard error
  // The process's SIGINT and SIGTERM on the executor, listened for from this call on.
  virtual std::shared_ptr<InterruptSource> interrupts(const boost::asio::any_io_executor& executor);
  // What a signal's cancel records as its source: `signal_cancel_source` of VELTO_ZU_CANCEL_SOURCE.
  virtual CancelSource cancel_source() const;
  // Arms the process's signal handling for the run once the run can be cancelled; the front end owns
  // that handling, so nothing here.
  virtual void arm() {}
  // The run's local control from the user's other processes, in the user's control directory; none
  // when it cannot start (the run says so and stays cancellable by signal).
  virtual std::unique_ptr<RunControlOwner> start_control(const std::filesystem::path& folder, std::string_view plan,
                                                         std::string_view invocation_id,
                                                         std::shared_ptr<RunAdmission> admission);
  // Whether a program a step needs is there: named by its override variable, or on PATH.
  virtual bool find_program(std::string_view name) const;
};

// The providers whose key a live run lacks, each with its key's variable.
using MissingKeys = std::map<std::string, std::string, std::less<>>;

// Everything the run is driven with beside the plan: the engine's runtime and call side, and its seams.
struct RunDriverServices {
  boost::asio::any_io_executor runtime;
  std::shared_ptr<const CallEngine> calls;
  std::vector<std::string> plan_billed;  // providers whose adapters are billed by plan
  std::shared_ptr<RunSteps> steps;       // always given: there is no run without its steps' preparation
  std::shared_ptr<RunPresentation> presentation = std::make_shared<RunPresentation>();
  std::shared_ptr<RunEnvironment> environment = std::make_shared<RunEnvironment>();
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
// steps still to run need (as the environment finds them). The run verb checks once, before it chooses
// the run's folder, and hands the checked plan to `drive_run`.
core::Result<CheckedPlan> check_run_preconditions(const core::ExpandedGraph& plan, bool live,
                                                  const std::vector<std::string>& plan_billed,
                                                  const MissingKeys& missing_keys,
                                                  const RunEnvironment& environment);

// A plan that passed `check_run_preconditions`, which alone makes one; it refers to the graph checked,
// which must outlive it.
class CheckedPlan {
 public:
  const core::ExpandedGraph& graph() const { return *graph_; }

 private:
  explicit CheckedPlan(const core::ExpandedGraph& graph) : graph_(&graph) {}
  friend core::Result<CheckedPlan> check_run_preconditions(const core::ExpandedGraph&, bool,
                                                           const std::vector<std::string>&, const MissingKeys&,
                                                           const RunEnvironment&);
  const core::ExpandedGraph* graph_;
};

// `plan` is the graph planning made, checked; `plan_digest` its digest (none when an input holds a
// value only a run produces). The graph is not read after `workflow.take_plan` is called. Runs on the
// verb's thread and blocks it, never on a worker of the runtime.
RunStartResult drive_run(RunDriverServices& services, const CheckedPlan& plan, std::optional<std::string> plan_digest,
                         RunWorkflow& workflow, const RunRequest& request);

}  // namespace zu::runtime
