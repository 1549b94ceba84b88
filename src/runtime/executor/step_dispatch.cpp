/*
 * Runs one step from its started event to its closing event. dispatch_step logs the start, calls
 * execute_step for each attempt, decides on retries, checks the picked take, then places the files
 * and logs the end. execute_step takes admission, tries a stored result and otherwise picks a road
 * by the kind of body: project_road for a node host, capability_road for a call raced against stop
 * and time limit, or the engine's own selection. run_plan_time_step wraps a single execute_step
 * for a blocking caller, without events or retries. Expected failures travel as values, in
 * AttemptResult for an attempt and StepTaskResult for the step.
 */
#include "runtime/executor/step_dispatch.hpp"

#include <cassert>
#include <chrono>
#include <limits>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "core/json/json.hpp"
#include "core/text/text.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/async/task.hpp"
#include "runtime/calls/open_calls.hpp"
#include "runtime/events/event_values.hpp"
#include "runtime/executor/capability_node.hpp"
#include "runtime/executor/result_acceptance.hpp"
#include "runtime/executor/step_inputs.hpp"
#include "runtime/executor/step_results.hpp"
#include "runtime/host/step_on_host.hpp"
#include "runtime/store/store_sweep.hpp"
#include "runtime/store/work_lock.hpp"

namespace zu::runtime {

namespace {

constexpr std::size_t kRetryTextLimit = 500;

void shorten_attempt(const StepRoads& roads, AttemptResult& result) {
  if (result.outcome.text) result.outcome.text = roads.shortened(std::move(*result.outcome.text));
  if (result.engine_fault) result.engine_fault = roads.shortened(std::move(*result.engine_fault));
}

AttemptResult stopped_attempt() { return failed_attempt(std::string(kRunStoppedText)); }

boost::asio::awaitable<AttemptResult> project_road(std::shared_ptr<const CallServices> services,
                                                   std::shared_ptr<const InstanceContext> context, StopSignal stop,
                                                   const StepRoads& roads) {
  const Store& store = services->store();
  // Inputs are stored before the host is checked or a work folder is made, so a failure here
  // leaves no folder behind.
  if (auto stored = store_step_input_files(store, *context, nullptr); !stored)
    co_return step_outcome_from_engine_failure(std::move(stored).error());
  if (stop.raised()) co_return stopped_attempt();
  if (!roads.host) co_return engine_fault_attempt(context->uses + " needs a node host, and this engine has none");
  std::string run_id = services->name + "-" + std::to_string(services->next_hold_number());
  (void)claim_work_path(store, services->name);
  std::filesystem::path work = work_dir(store.root()) / run_id;
  // The status call only asks whether something is already at the path, and does not follow a
  // link, so a dangling link counts as present too. What is there is removed first. A status
  // error, such as not found, is cleared, since create_directories below reports its own error if
  // the path cannot be used.
  std::error_code failure;
  (void)std::filesystem::symlink_status(work, failure);
  if (!failure) failure = remove_tree_forced(work);
  else failure.clear();
  if (!failure) std::filesystem::create_directories(work, failure);
  if (failure) co_return engine_fault_attempt("the store's work/" + run_id + ": " + core::io_error_text(failure));
  AttemptResult result = co_await roads.host->run_step_on_host(services, context, run_id, work, stop);
  remove_work_folder(work);
  co_return result;
}

using NodeOutcome = std::expected<CapabilityNodeAnswer, CallFailure>;

// Sorts a failed call into three cases, tested in this order: a stop, an internal text that
// becomes an engine fault, and otherwise an RPC error whose message and code are kept. The last
// case dereferences rpc(), so it relies on the first two having ruled out the other kinds.
AttemptResult from_call_failure(CallFailure failure) {
  if (failure.is_stopped()) return stopped_attempt();
  if (const std::string* text = failure.internal_text()) return engine_fault_attempt(*text);
  std::optional<ErrorCode> code = failure.code();
  return failed_attempt(failure.rpc()->message, code);
}

boost::asio::awaitable<AttemptResult> capability_road(std::shared_ptr<const CallServices> services,
                                                      std::shared_ptr<const InstanceContext> context, StopSignal stop,
                                                      const StepRoads& roads) {
  const Store& store = services->store();
  // This table and the tally below are shared pointers because the spawned task may still use them
  // after this coroutine has returned on a stop or timeout.
  auto files = std::make_shared<RunFileTable>();
  if (auto stored = store_step_input_files(store, *context, files.get()); !stored)
    co_return step_outcome_from_engine_failure(std::move(stored).error());
  if (stop.raised()) co_return stopped_attempt();
  if (!roads.capability) co_return engine_fault_attempt(context->uses + " needs the call layer, and this engine has none");
  auto tally = std::make_shared<StepCallTally>();
  StopSignal node_stop = stop.child();
  // The task holds the open call for its whole life, however the wait below ends.
  auto open_call = std::make_shared<OpenCallGuard>(services->open_calls());
  auto caller = roads.capability;
  auto body = [caller, services, context, files, tally, node_stop, open_call]() -> boost::asio::awaitable<NodeOutcome> {
    auto call = run_capability_node(caller, services, context, files, tally, node_stop);
    co_return co_await std::move(call);
  };
  auto executor = co_await boost::asio::this_coro::executor;
  TaskHandle<NodeOutcome> task = spawn_task(executor, std::move(body));
  open_call.reset();
  // The limit is set up after the inputs are stored and the task is spawned, so timeout_s covers
  // the call and not the preparation.
  auto limit = duration_from_secs_f64(context->timeout_s);
  auto stopped = wait_stopped(stop);
  auto deadline = wait_time_limit(limit);
  auto won = co_await race(RaceOrder::Random, std::move(stopped), std::move(deadline), std::move(task));
  // The index follows the argument order of race: 0 is the stop, 1 the time limit, 2 the task.
  if (won.index() == 0) co_return stopped_attempt();
  if (won.index() == 1) {
    // A timeout ends this attempt without the step's own stop being raised, so the call has to be
    // told to stop here.
    node_stop.raise();
    co_return failed_attempt(ran_past_message(context->timeout_s));
  }
  TaskResult<NodeOutcome> ended = std::get<2>(std::move(won));
  // Two layers are unwrapped: the outer one holds an error when the task itself broke, which is an
  // engine fault, and the inner one when the call came back as a CallFailure.
  if (!ended) co_return engine_fault_attempt("the engine failed while making the call of " + context->id + ": " +
                                             ended.error().message);
  if (!*ended) co_return from_call_failure(std::move(*ended).error());
  CapabilityNodeAnswer answer = std::move(**ended);
  core::JsonObject facts;
  for (const auto& [name, value] : answer.facts) check_fact_name(facts, name, value);
  co_return complete_step_result(store, *context, std::move(answer.outputs), std::move(facts),
                                 read_step_charge(*tally));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A negative count becomes 0 before the cast, as it would otherwise wrap to a huge unsigned
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The picked take's check: the first file output by UTF-16 order of port names must still be the
// picked file.
std::optional<StepOutcome> picked_take_refusal(const InstanceContext& context, const StepOutcome& outcome) {
  if (!outcome.finished() || !context.picked_digest) return std::nullopt;
  const std::pair<std::string, core::Value>* first = nullptr;
  for (const auto& entry : outcome.outputs) {
    if (!entry.second.is_file()) continue;
    // With files on ports "b" and "a", the one on "a" is compared, whatever order the outputs come
    // in.
    if (!first || core::compare_utf16(entry.first, first->first) < 0) first = &entry;
  }
  // A finished outcome with no file output has no first entry and is refused too. The message
  // names the last element of take, so {2, 3} gives take 3 and an empty list gives take 1.
  if (first && first->second.as_file().digest == *context.picked_digest) return std::nullopt;
  std::uint32_t take = context.take.empty() ? 1 : context.take.back();
  return new_step_failure("take " + std::to_string(take) + " of " + context.path +
                          " no longer produces the picked result " + *context.picked_digest + "; pick a take again");
}

// The flag, not the text, marks the step as stopped; dispatch_step returns this without writing a
// closing event.
StepTaskResult stopped_task(const std::string& id) { return {id, new_step_failure("cancelled"), std::nullopt, true}; }

StepTaskResult append_failed_task(const std::string& id, std::string text) {
  return {id, new_step_failure(text), text, false};
}

// "cannot write <run folder>/events.jsonl: <error>" when the append fails.
std::expected<void, std::string> append_step_event(const StepEventSink& sink, RunEvent event) {
  if (!sink.log) return {};
  auto appended = append_run_event(*sink.log, std::move(event));
  if (appended) return {};
  std::string folder = sink.run_folder.string();
  // A slash is added only where one is missing: "runs/7" and "runs/7/" give the same path, and an
  // empty folder leaves the bare file name.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return std::unexpected("cannot write " + folder + "events.jsonl: " + appended.error().message);
}

// At most 6 attempts under `retry: engine`, 1 under `retry: service`.
std::uint32_t max_step_attempts(const InstanceContext& context) {
  return context.node_type && context.node_type->retry == core::RetryMode::Engine ? 6 : 1;
}

}  // namespace

boost::asio::awaitable<AttemptResult> execute_step(std::shared_ptr<const CallServices> services,
                                                   std::shared_ptr<const InstanceContext> context, StopSignal stop,
                                                   const StepRoads& roads) {
  // The guard is held across the whole attempt, the stored-result lookup included.
  // admission_refused lets dispatch_step tell a refusal from a failed attempt and report the step
  // as stopped.
  std::optional<AdmissionGuard> guard = services->admission->admit_work();
  if (!guard) {
    AttemptResult refused = failed_attempt(std::string(kRunStoppedText), ErrorCode::cancelled);
    refused.admission_refused = true;
    co_return refused;
  }
  std::optional<AttemptResult> result = reuse_stored_result(services->store(), *context);
  if (!result) {
    if (std::holds_alternative<StepBody::Capability>(context->body.v)) {
      result = co_await capability_road(services, context, stop, roads);
    } else if (const auto* engine = std::get_if<StepBody::Engine>(&context->body.v)) {
      // Each case has to set result, as it is dereferenced after the branches.
      switch (engine->body) {
        case core::EngineBody::Select: {
          AttemptResult selected;
          selected.outcome = select_first_candidate(*context);
          // The chosen candidate may be a project file no other road has stored yet.
          auto stored = selected.outcome.finished()
                            ? store_value_files(services->store(), selected.outcome.outputs.at("value"))
                            : std::expected<void, EngineFailure>();
          // A store failure turns a finished selection into a failed attempt; an unfinished
          // selection has no value to store and passes through unchanged.
          result = stored ? std::move(selected) : step_outcome_from_engine_failure(std::move(stored).error());
          break;
        }
      }
    } else if (std::holds_alternative<StepBody::None>(context->body.v)) {
      result = failed_attempt(context->uses + " has no implementation yet");
    } else {
      result = co_await project_road(services, context, stop, roads);
    }
  }
  shorten_attempt(roads, *result);
  guard.reset();
  co_return std::move(*result);
}

AttemptResult run_plan_time_step(const boost::asio::any_io_executor& executor,
                                 std::shared_ptr<const CallServices> services,
                                 std::shared_ptr<const InstanceContext> context, StopSignal stop, StepRoads roads) {
  // Blocking a worker could leave nobody to poll the attempt.
  assert(!current_runtime());
  if (current_runtime())
    return engine_fault_attempt("the plan-time step " + context->id + " was run from a worker of the engine runtime");
  // The closure owns its roads, because execute_step takes them by reference and they must live
  // until the attempt ends.
  auto body = [services, context, stop, roads = std::move(roads)]() -> boost::asio::awaitable<AttemptResult> {
    auto attempt = execute_step(services, context, stop, roads);
    co_return co_await std::move(attempt);
  };
  TaskResult<AttemptResult> ended = block_on(executor, spawn_task(executor, std::move(body)));
  if (!ended)
    return engine_fault_attempt("the engine failed while running " + context->id + ": " + ended.error().message);
  return std::move(*ended);
}

boost::asio::awaitable<StepTaskResult> dispatch_step(StepTask task) {
  const InstanceContext& context = *task.context;
  const std::string id = context.id;
  // Copied before started is moved into its event, as the failed and skipped events need the
  // declaration at the end.
  NodeDeclaration declaration = task.started.declaration;
  if (auto appended = append_step_event(task.events, RunEvent(std::move(task.started))); !appended)
    co_return append_failed_task(id, std::move(appended).error());
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t max_attempts = max_step_attempts(context);
  std::uint32_t attempt = 1;
  AttemptResult result;
  for (;;) {
    if (task.run_stop.raised()) co_return stopped_task(id);
    StopSignal attempt_stop = task.run_stop.child();
    result = co_await execute_step(task.services, task.context, attempt_stop, task.roads);
    if (result.admission_refused) co_return stopped_task(id);
    // Finished and skipped outcomes both leave the loop here, even if the run was stopped
    // meanwhile; only a failed attempt is turned into a stopped step below.
    if (!result.outcome.failed()) break;
    if (task.run_stop.raised()) co_return stopped_task(id);
    // An engine fault is not retried even when marked retryable. With 6 attempts allowed,
    // retryable failures 1 to 5 each log a NodeRetry and the sixth leaves the loop as the final
    // failure.
    if (result.retryable && !result.engine_fault && attempt < max_attempts) {
      // Shortening comes before clipping, since a path cut in half might no longer be recognised.
      std::string error = core::clip_text(task.roads.shortened(result.outcome.text.value_or("")), kRetryTextLimit);
      auto appended = append_step_event(task.events, RunEvent(events::NodeRetry{id, attempt, std::move(error)}));
      if (!appended) co_return append_failed_task(id, std::move(appended).error());
      ++attempt;
      continue;
    }
    break;
  }
  // Spans all attempts and their retry events, but not the wait for the folder lock or the placing
  // of files.
  const std::uint64_t duration_ms = elapsed_ms(start);
  StepOutcome outcome = std::move(result.outcome);
  if (outcome.text) outcome.text = task.roads.shortened(std::move(*outcome.text));
  std::optional<ErrorCode> code = result.code;
  // The refusal replaces a finished outcome, so the code below logs NodeFailed and places no
  // files; any code from the attempt is cleared, as it does not belong to this failure.
  if (auto refusal = picked_take_refusal(context, outcome)) {
    outcome = std::move(*refusal);
    code.reset();
  }
  std::expected<void, std::string> closed;
  if (outcome.finished()) {
    AsyncLock held;
    if (task.folders) held = co_await task.folders->lock.lock();
    const std::string folder = task.folders
                                   ? task.folders->names.folder_of(context.path, instance_path_of(id))
                                   : step_folder_name(context.path, instance_path_of(id));
    NamedValues named;
    named.reserve(outcome.outputs.size());
    for (const auto& [port, value] : outcome.outputs) named.emplace_back(port, value);
    for (const PlacedFile& file : step_file_places(folder, named)) {
      auto placed = task.place ? task.place(file) : std::expected<void, std::string>();
      // A placing failure returns before any closing event, so the log gets no node_finished for
      // files that were not placed. The outcome stays finished and the error goes out as the
      // fault.
      if (!placed) co_return StepTaskResult{id, std::move(outcome), std::move(placed).error(), false};
    }
    events::NodeFinished finished{id, context.path, !result.fresh, encoded_value_map(outcome.outputs), outcome.facts,
                                  duration_ms};
    closed = append_step_event(task.events, RunEvent(std::move(finished)));
    // The path is recorded only once the event is appended, so a failed write does not leave the
    // names ahead of the log.
    if (closed && task.folders) task.folders->names.record(context.path);
  } else if (outcome.failed()) {
    std::optional<std::string> code_name;
    if (code) code_name = std::string(error_code_name(*code));
    events::NodeFailed failed{id, context.path, outcome.text, std::move(code_name), outcome.facts, duration_ms,
                              std::move(declaration)};
    closed = append_step_event(task.events, RunEvent(std::move(failed)));
  } else {
    events::NodeSkipped skipped{id, context.path, std::nullopt, false, outcome.text, outcome.facts, duration_ms,
                                std::move(declaration)};
    closed = append_step_event(task.events, RunEvent(std::move(skipped)));
  }
  if (!closed) co_return StepTaskResult{id, std::move(outcome), std::move(closed).error(), false};
  std::optional<std::string> fault;
  // An ordinary failure travels in the outcome alone; a fault is added only when the attempt
  // carried an engine fault.
  if (outcome.failed() && result.engine_fault) fault = task.roads.shortened(std::move(*result.engine_fault));
  co_return StepTaskResult{id, std::move(outcome), std::move(fault), false};
}

}  // namespace zu::runtime
