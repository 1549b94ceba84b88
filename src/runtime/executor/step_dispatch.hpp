#pragma once
// The step task: one admitted instance run in attempts by the kind of its body (a node host, one paid
// call, the engine, or nothing), its retries, the picked-take check, its files placed in the run
// folder and its closing event. The roads that reach outside the engine come in through small
// interfaces: the node host's step road and the paid call.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/async/async_mutex.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/calls/call_context.hpp"
#include "runtime/calls/call_failure.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/events/run_event.hpp"
#include "runtime/executor/capability_caller.hpp"
#include "runtime/executor/instance_context.hpp"
#include "runtime/executor/step_outcome.hpp"
#include "runtime/folder/run_files.hpp"
#include "runtime/step_attempt/run_file_table.hpp"

namespace zu::runtime {

// The node-host road of one attempt: lease, hand-over, "run", acceptance and completion.
class StepHostRunner {
 public:
  virtual ~StepHostRunner() = default;
  virtual boost::asio::awaitable<AttemptResult> run_step_on_host(std::shared_ptr<const CallServices> services,
                                                                 std::shared_ptr<const InstanceContext> context,
                                                                 std::string run_id,
                                                                 std::filesystem::path work_folder,
                                                                 StopSignal stop) = 0;
};

// What an attempt needs beside the call services and the instance.
struct StepRoads {
  std::shared_ptr<StepHostRunner> host;
  // The paid call of capability nodes: the call layer's dispatch, or a test's script.
  std::shared_ptr<CapabilityCaller> capability;
  // The engine's paths in a message made relative to the project; unchanged when not given.
  std::function<std::string(std::string)> shorten;

  std::string shortened(std::string text) const { return shorten ? shorten(std::move(text)) : text; }
};

// Appends a step's events to the run's log, or drops them when the run has none.
struct StepEventSink {
  std::shared_ptr<EventLog> log;
  std::filesystem::path run_folder;
};

// Places one output file in the run folder; the error is the placing text.
using StepFilePlacer = std::function<std::expected<void, std::string>(const PlacedFile&)>;

// The run's step folders, shared by its step tasks. A step names its folder, places its files and
// records its `node_finished` under the lock, so the log orders the names as they were taken.
struct RunStepFolders {
  AsyncMutex lock;
  StepFolders names;
};

struct StepTaskResult {
  std::string id;
  StepOutcome outcome;
  std::optional<std::string> fault;
  bool stopped = false;
};

struct StepTask {
  std::shared_ptr<const CallServices> services;
  std::shared_ptr<const InstanceContext> context;
  events::NodeStarted started;
  StopSignal run_stop;
  StepEventSink events;
  StepFilePlacer place;
  std::shared_ptr<RunStepFolders> folders;  // none: folders by path alone
  StepRoads roads;
};

// One attempt: admission, a stored result, or the body's road. The attempt's texts come shortened.
boost::asio::awaitable<AttemptResult> execute_step(std::shared_ptr<const CallServices> services,
                                                   std::shared_ptr<const InstanceContext> context, StopSignal stop,
                                                   const StepRoads& roads);

// The plan-time entry: one attempt of a step planning must run now, run on `executor`'s runtime while
// the calling thread, which must not be one of its workers, waits for it. Its texts come shortened and
// its admission guard released.
AttemptResult run_plan_time_step(const boost::asio::any_io_executor& executor,
                                 std::shared_ptr<const CallServices> services,
                                 std::shared_ptr<const InstanceContext> context, StopSignal stop, StepRoads roads);

// The step task. Never fails: every failure is the outcome or the fault.
boost::asio::awaitable<StepTaskResult> dispatch_step(StepTask task);

}  // namespace zu::runtime
