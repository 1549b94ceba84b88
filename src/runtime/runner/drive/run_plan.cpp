/*
 * Drives a run from its first graph to its terminal event on one thread that blocks, while the
 * steps work as tasks on the runtime. `run_plan` hands the graph to `run_loop`, which expands,
 * records, starts steps and waits for their reports pass by pass, the results in `RunState`
 * feeding the next expansion. After the loop the order matters: drain what still runs, join the
 * tasks, wait for admitted calls, close the step resources, then commit the terminal event. Errors
 * on the way go through `fail_run`, which repeats that shutdown and can do so because finished
 * parts of it have nothing left to do.
 */
#include <algorithm>
#include <exception>
#include <future>
#include <set>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/plan/plan_document.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/budget/ready_steps.hpp"
#include "runtime/calls/open_calls.hpp"
#include "runtime/events/event_values.hpp"
#include "runtime/executor/step_inputs.hpp"
#include "runtime/folder/run_files.hpp"
#include "runtime/runner/drive/placed_file.hpp"
#include "runtime/runner/drive/run_state.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

namespace {

using core::ExpandedGraph;
using core::Instance;
using core::InstanceState;

// An error of the driver itself, classed `Command`; failures of the event log are classed `Io`
// instead.
core::ErrorRecord plan_driver_error(std::string text) { return {std::move(text), core::ErrorClass::Command}; }

// Puts the log's path in front of the message and sets the class to `Io`, whatever class the error
// came with.
core::ErrorRecord with_events_path(const RunState& state, const core::ErrorRecord& error) {
  return {state.events_path + ": " + error.message, core::ErrorClass::Io};
}

// An error here means the run can no longer record what it does, so callers pass it up and the run
// ends in `fail_run`.
core::Result<void> append_event(RunState& state, RunEvent event) {
  auto appended = append_run_event(*state.log, std::move(event));
  if (!appended) return std::unexpected(with_events_path(state, appended.error()));
  return {};
}

// Asks the log itself for a failure. The step tasks are handed the same log, so a failed write of
// theirs need not show up in an append made by the driver.
core::Result<void> check_event_log(const RunState& state) {
  if (auto failure = event_log_error(*state.log))
    return std::unexpected(core::ErrorRecord{state.events_path + ": " + *failure, core::ErrorClass::Io});
  return {};
}

// The source kind is carried over by its number, so both enums must list the same kinds in the
// same order; a kind added to one alone would be silently misread.
Binding runtime_binding(const core::Binding& b) {
  return {b.source, b.source_port, b.target_port, static_cast<SourceKind>(static_cast<std::uint8_t>(b.source_kind))};
}

// The ports of a node type, made once per run and shared by every declaration of its instances.
std::shared_ptr<const core::JsonValue> declared_ports(RunState& state, const Instance& instance) {
  // The key is the node type's address. The entry keeps the node type itself beside the ports, so
  // that address cannot be reused for another type while graphs are dropped and made anew between
  // passes.
  auto [at, fresh] = state.declared_ports.try_emplace(instance.node_type.get());
  if (fresh) at->second = {instance.node_type, std::make_shared<const core::JsonValue>(core::ports_json(*instance.node_type->spec))};
  return at->second.ports;
}

// The node fields of an instance; none when its node type is not known.
std::optional<NodeDeclaration> node_declaration(RunState& state, const Instance& instance) {
  if (!instance.node_type || !instance.node_type->spec) return std::nullopt;
  NodeDeclaration d;
  d.uses = instance.uses;
  for (const std::string& id : core::instance_reads_set(instance)) d.reads.push_back(id);
  d.ports = declared_ports(state, instance);
  d.bindings.reserve(instance.bindings.size());
  for (const core::Binding& b : instance.bindings) d.bindings.push_back(runtime_binding(b));
  d.needs = instance.needs;
  d.judges = instance.judges;
  return d;
}

// `facts` lets a step that produced a result and failed afterwards keep what its result had
// recorded.
core::KnownResult failure_result(std::string message, core::JsonObject facts = {}) {
  core::KnownResult r;
  r.outcome = core::ResultOutcome::Failed;
  r.message = std::move(message);
  r.facts = std::move(facts);
  return r;
}

// Every change of the results made in this code comes through here. `run_plan` compares
// `results_changes` with the count its last graph was expanded at, so a result stored past this
// function would let it finish on an outdated graph.
void put_result(RunState& state, const std::string& id, core::KnownResult result) {
  state.workflow->results.insert_or_assign(id, std::move(result));
  ++state.results_changes;
}

// Changes memory alone. Callers append the matching event first, so a failure that could not be
// logged is not counted either. The reason is copied into `failures` before it is moved into the
// result.
void record_failure(RunState& state, const std::string& id, std::string reason, core::JsonObject facts = {}) {
  state.failures.emplace_back(id, reason);
  put_result(state, id, failure_result(std::move(reason), std::move(facts)));
}

// The snapshot's scopes, interface bindings and pending repeats; its rows are the memo's.
ScopesMemo scopes_snapshot(const ExpandedGraph& graph) {
  core::JsonList scopes;
  scopes.reserve(graph.scopes.size());
  for (const core::Scope& scope : graph.scopes) scopes.push_back(core::scope_json(scope));
  core::JsonObject interfaces;
  ScopesMemo memo;
  memo.rows.reserve(graph.instances.size());
  for (const auto& [id, instance] : graph.instances) {
    if (instance.state == InstanceState::Absent) continue;
    if (!instance.interface_bindings.empty())
      interfaces.insert_or_assign(id, core::bindings_json(instance.interface_bindings));
    memo.rows.push_back({id, instance.step, instance.take, instance.key});
  }
  core::JsonList pending;
  pending.reserve(graph.pending.size());
  for (const core::PendingRepeat& repeat : graph.pending) pending.push_back(core::pending_repeat_json(repeat));
  memo.scopes = core::JsonValue(std::move(scopes));
  memo.interfaces = core::JsonValue(std::move(interfaces));
  memo.pending = core::JsonValue(std::move(pending));
  return memo;
}

// The snapshot's `instances` member, a row per instance.
core::JsonValue instance_rows(const std::vector<ScopesMemo::Row>& rows) {
  core::JsonList out;
  out.reserve(rows.size());
  for (const ScopesMemo::Row& r : rows) {
    core::JsonObject row;
    row.reserve(4);
    row.insert_or_assign("id", r.id);
    row.insert_or_assign("step", r.step);
    core::JsonList take;
    take.reserve(r.take.size());
    for (std::uint32_t t : r.take) take.emplace_back(static_cast<std::uint64_t>(t));
    row.insert_or_assign("take", std::move(take));
    row.insert_or_assign("key", r.key ? core::JsonValue(*r.key) : core::JsonValue());
    out.emplace_back(std::move(row));
  }
  return core::JsonValue(std::move(out));
}

// Appends a snapshot when it differs from the last one written, so passes that change no scope,
// row or pending repeat add nothing to the log. The memo is replaced after the append succeeded; a
// failed append leaves the old one standing.
core::Result<void> update_scopes(RunState& state, const ExpandedGraph& graph) {
  // The rows are kept as plain fields: as JSON objects a long run's would outweigh its results.
  ScopesMemo memo = scopes_snapshot(graph);
  if (state.last_scopes && *state.last_scopes == memo) return {};
  ZU_TRY_VOID(append_event(state, RunEvent(events::ScopesUpdated{memo.scopes, memo.interfaces,
                                                                 instance_rows(memo.rows), memo.pending})));
  state.last_scopes = std::move(memo);
  return {};
}

// Maps an instance id to whether its result is something other than a success: a succeeded step
// gives false, a failed one true, and so does an outcome of `Other`.
ScheduleResults schedule_results(const RunState& state) {
  ScheduleResults out;
  out.reserve(state.workflow->results.size());
  // A failed result's identity is not work done: its duplicates must not count it as produced.
  for (const auto& [id, result] : state.workflow->results)
    out.emplace(id, result.outcome != core::ResultOutcome::Succeeded);
  return out;
}

// Flattens the graph into the scheduler's own types, in the graph's order. The state is cast by
// number, so `ScheduleState` must keep the values of `InstanceState`. One pending value among an
// instance's `with` is enough to mark its bindings pending.
SchedulePlan schedule_plan(const RunState& state, const ExpandedGraph& graph) {
  SchedulePlan plan;
  plan.instances.reserve(graph.instances.size());
  for (const auto& [id, instance] : graph.instances) {
    ScheduledInstance s;
    s.id = id;
    s.state = static_cast<ScheduleState>(static_cast<std::uint8_t>(instance.state));
    s.phase = instance.phase;
    for (const auto& [name, value] : instance.with)
      if (core::value_has_pending(value)) s.bindings_pending = true;
    // Reads, needs and what pending values wait on: a member waiting on a step of the plan can be priced.
    for (const std::string& read : core::instance_reads_set(instance)) s.binding_reads.push_back(read);
    s.needs = instance.needs;
    for (const std::string& waiting : core::instance_waiting_set(instance)) s.waiting_on.push_back(waiting);
    s.identity = instance.identity;
    if (auto key = state.workflow->concurrency(instance)) {
      s.concurrency_group = key->first;
      s.concurrency_limit = key->second;
    }
    s.high = core::instance_high_usd(instance);
    plan.instances.push_back(std::move(s));
  }
  for (const core::PendingRepeat& repeat : graph.pending) plan.pending.push_back({repeat.phase, repeat.max, repeat.item_high});
  return plan;
}

// Steps now running count as well, since they have no result until their report is handled. The
// scheduler is thus still consulted while work is under way.
bool left_to_start(const RunState& state, const ExpandedGraph& graph) {
  const core::KnownResults& results = state.workflow->results;
  return std::any_of(graph.instances.begin(), graph.instances.end(), [&](const auto& entry) {
    return (entry.second.state == InstanceState::Planned || entry.second.state == InstanceState::Maybe) &&
           !results.contains(entry.first);
  });
}

// What step 6 of a pass reports for instances that are not running.
struct Report {
  std::string id;
  std::string reason;
  RunEvent event;
  core::JsonObject facts;
};

// Collects the instances the expansion itself settled: blocked ones without a result, and failed
// ones with no result or a succeeded one. The latter is a step that did its work and then broke an
// assertion. Once `run_loop` has recorded a failed result for them, neither condition holds again,
// so an instance is reported once. Running steps are passed over; their own report comes first.
std::vector<Report> expansion_reports(RunState& state, const ExpandedGraph& graph) {
  std::vector<Report> out;
  const core::KnownResults& results = state.workflow->results;
  for (const auto& [id, instance] : graph.instances) {
    if (state.running.contains(id)) continue;
    auto known = results.find(id);
    bool has_result = known != results.end();
    if (!has_result && instance.state == InstanceState::Blocked) {
      std::string reason = instance.reason.value_or("something it reads failed");
      events::NodeSkipped e{id, instance.path, reason, true, std::nullopt, std::nullopt, std::nullopt,
                            node_declaration(state, instance)};
      out.push_back({id, reason, RunEvent(std::move(e)), {}});
    } else if (instance.state == InstanceState::Failed &&
               (!has_result || known->second.outcome == core::ResultOutcome::Succeeded)) {
      std::string reason = instance.reason.value_or("an assertion failed");
      events::NodeFailed e{id, instance.path, reason, std::nullopt, std::nullopt, std::nullopt,
                           node_declaration(state, instance)};
      core::JsonObject facts = has_result ? known->second.facts : core::JsonObject{};
      out.push_back({id, reason, RunEvent(std::move(e)), std::move(facts)});
    }
  }
  return out;
}

// A bound route is written as model and provider, so model `m` at provider `p` becomes `m@p`; a
// capability without a route keeps its entry with an empty string.
events::NodeStarted started_event(const Instance& instance, NodeDeclaration declaration) {
  events::NodeStarted e;
  e.id = instance.id;
  e.path = instance.path;
  e.step = instance.step;
  e.take = instance.take;
  e.identity = instance.identity;
  e.declaration = std::move(declaration);
  for (const auto& [capability, bound] : instance.routes)
    e.routes.emplace_back(capability, bound.route ? bound.route->model + "@" + bound.route->provider : std::string());
  for (const auto& [name, value] : instance.with) e.with.insert_or_assign(name, encode_event_value(value));
  return e;
}

// Starts one admitted, prepared step as a task on the runtime.
void start_step(RunState& state, const Instance& instance, std::shared_ptr<const InstanceContext> context,
                AdmissionGuard guard, const std::optional<std::pair<std::string, std::uint32_t>>& key) {
  if (key) ++state.concurrency[key->first];
  std::optional<NodeDeclaration> known = node_declaration(state, instance);
  // Without a known node type the started event still declares what the instance uses, the other
  // fields staying empty, while the running entry keeps `known` as none for any later failure
  // event.
  NodeDeclaration declaration = known.value_or(NodeDeclaration{instance.uses, {}, {}, {}, {}, {}});
  // A child signal lets `run_loop` stop this step alone. `handle_step_report` later tells the two
  // cases apart by looking at the run's signal and at this one.
  StopSignal stop = state.calls->stop.child();
  StepTask task;
  task.services = state.calls;
  task.context = std::move(context);
  task.started = started_event(instance, declaration);
  task.run_stop = stop;
  task.events = {state.log, state.request->folder};
  task.place = [store = state.services->calls->store, folder = state.request->folder,
                display = state.request->folder.string()](const PlacedFile& file) {
    return place_file(*store, folder, display, file.place, file.digest);
  };
  task.folders = state.step_folders;
  task.roads = state.services->steps->roads();
  StepWork work = [steps = state.services->steps](StepTask t) { return steps->work(std::move(t)); };
  // The body moves its task and its guard out when invoked, so it can run one time only. The guard
  // travels with the task, which keeps the step counted as admitted work until the task lets it
  // go.
  auto body = [t = std::make_shared<StepTask>(std::move(task)), work = std::move(work),
               g = std::make_shared<AdmissionGuard>(std::move(guard)), sender = state.channel.sender()]() mutable {
    return run_step_task(std::move(*t), std::move(work), std::move(*g), std::move(sender));
  };
  state.running.insert_or_assign(instance.id, RunningStep{instance.path, std::move(known), stop,
                                                          key ? std::optional<std::string>(key->first) : std::nullopt});
  // Finished tasks are let go as the run goes, so a long run keeps no frame of a step that ended.
  std::erase_if(state.tasks, [](const TaskHandle<void>& t) { return t.is_finished(); });
  state.tasks.push_back(spawn_task(state.services->runtime, std::move(body)));
}

// Returns a stop reason, or an error.
core::Result<std::optional<std::string>> handle_step_report(RunState& state, StepReport report) {
  // The entry is taken out of `running` and its concurrency slot given back before anything can
  // fail, so an error in appending an event leaves no step counted as running and no slot held.
  std::optional<RunningStep> entry;
  if (auto at = state.running.find(report.id); at != state.running.end()) {
    entry = std::move(at->second);
    state.running.erase(at);
    if (entry->key) {
      auto& count = state.concurrency[*entry->key];
      if (count > 0) --count;
    }
  }
  // The reason `run_loop` noted when it stopped this step alone; none when the step was not
  // singled out.
  std::optional<std::string> reason;
  if (auto at = state.stopping.find(report.id); at != state.stopping.end()) {
    reason = std::move(at->second);
    state.stopping.erase(at);
  }
  const bool run_stopped = state.calls->stop.raised();
  const bool step_stopped = entry && entry->stop.raised();
  // A step stopped with the whole run gets no event and no result here, so it does not count as
  // failed. One stopped alone, because the expansion found it failed, is recorded with the reason
  // noted then. A step that finished in spite of a raised stop has `stopped` unset and keeps its
  // real outcome below.
  if (report.stopped && (run_stopped || step_stopped)) {
    if (!run_stopped && reason) {
      events::NodeFailed e{report.id, entry->path, *reason, std::nullopt, std::nullopt, std::nullopt, entry->declaration};
      ZU_TRY_VOID(append_event(state, RunEvent(std::move(e))));
      record_failure(state, report.id, *reason);
    }
  } else if (report.stopped) {
    // Stopped while nothing stops it (a node's own cancel): a failure, or the step would start again
    // at every pass without end.
    std::string message = report.outcome.text.value_or("cancelled");
    events::NodeFailed e{report.id, entry ? entry->path : report.id, message, std::string("cancelled"), std::nullopt,
                         std::nullopt, entry ? entry->declaration : std::nullopt};
    ZU_TRY_VOID(append_event(state, RunEvent(std::move(e))));
    record_failure(state, report.id, message);
  } else {
    // An outcome that is neither finished nor failed is stored as a result but not listed among
    // the failures.
    if (report.outcome.failed()) state.failures.emplace_back(report.id, report.outcome.text);
    put_result(state, report.id, known_result_of(std::move(report.outcome)));
  }
  // A fault is handled on top of the outcome already recorded: it becomes a `Problem` event, and
  // its text is returned as the reason to stop the run.
  if (report.fault) {
    ZU_TRY_VOID(append_event(state, RunEvent(events::Problem{report.id, *report.fault})));
    return report.fault;
  }
  return std::optional<std::string>();
}

// Turns the answerer's exit into a stop reason. When the same batch of messages already gave a
// reason, that one stands and the exit is not logged.
core::Result<void> note_stand_in_exit(RunState& state, std::optional<std::string>& stop) {
  if (!state.stand_in_exited) return {};
  if (stop) return {};
  constexpr std::string_view kExited = "the stand-in answerer exited";
  ZU_TRY_VOID(append_event(state, RunEvent(events::Problem{"stand_in", std::string(kExited)})));
  stop = std::string(kExited);
  return {};
}

// Admission is closed before the stop is raised, so no new work is let in behind it. The loop then
// handles reports until `running` is empty, which records the outcomes of steps that finished
// anyway. Errors are dropped, because the run is already ending, and an empty batch ends the wait
// instead of looping on it.
void stop_and_drain(RunState& state) {
  state.calls->admission->close_admission();
  state.calls->stop.raise();
  while (!state.running.empty()) {
    std::vector<RunMessage> messages = state.channel.wait_messages();
    if (messages.empty()) break;
    for (RunMessage& m : messages)
      if (m.code == RunMessage::Code::Step && m.report) (void)handle_step_report(state, std::move(*m.report));
  }
}

// Blocks the calling thread until the awaitable is done. An exception from making, spawning or
// running it gives false, so for `close_run_resources` a close that throws counts as one that was
// not clean.
template <class F>
bool block_on_awaitable(const asio::any_io_executor& executor, F make) {
  try {
    return asio::co_spawn(executor, make(), asio::use_future).get();
  } catch (...) {
    return false;
  }
}

// Waits for calls, then for admission, then for calls again. The first wait sees only the calls
// open at that time; work still admitted may open another before its guard goes, and the last wait
// covers that one.
void wait_for_admitted_work(RunState& state) {
  const auto& executor = state.services->runtime;
  block_on(executor, wait_until_idle(state.calls->open_calls()->subscribe()));
  block_on(executor, state.calls->admission->wait_admission_drained());
  block_on(executor, wait_until_idle(state.calls->open_calls()->subscribe()));
}

// Encodes values as `started_event` does for a step's inputs, so outputs and inputs have one form
// in the log.
core::JsonObject encoded_outputs(const core::ValueObject& outputs) {
  core::JsonObject out;
  for (const auto& [name, value] : outputs) out.insert_or_assign(name, encode_event_value(value));
  return out;
}

// Keeps the order of `state.failures`, which in `finish_outcome` has by then been sorted into
// graph order.
std::vector<std::string> failed_ids(const RunState& state) {
  std::vector<std::string> ids;
  ids.reserve(state.failures.size());
  for (const auto& [id, reason] : state.failures) ids.push_back(id);
  return ids;
}

// The terminal event goes through the admission, not through `append_event`, because a cancel from
// outside is recorded there too and the two must be settled in one place.
core::Result<void> commit_terminal(RunState& state, const RunEvent& event) {
  auto kind = run_event_kind(event);
  auto committed = state.calls->admission->commit_terminal_event(run_event_kind_name(kind), run_event_members(event));
  if (!committed) return std::unexpected(with_events_path(state, committed.error()));
  return {};
}

// Ends a run on an error and gives the same error back. It may be entered at any stage of
// `run_plan`: with no step running the drain returns without waiting, joined tasks are gone from
// the list, and the close result is remembered. Failures to log or commit are ignored, since the
// error being returned is the one to report.
core::ErrorRecord fail_run(RunState& state, core::ErrorRecord error) {
  stop_and_drain(state);
  join_step_tasks(state);
  wait_for_admitted_work(state);
  bool verified = close_run_resources(state);
  (void)append_run_event(*state.log, RunEvent(events::Problem{state.workflow->id, error.message}));
  // Admission is marked finished only when the step resources closed cleanly; the terminal event
  // is attempted either way.
  if (verified) (void)state.calls->admission->finish_run();
  events::RunFinished finished{false, true, error.message, state.ledger->charged_total(), failed_ids(state), {}};
  (void)commit_terminal(state, RunEvent(std::move(finished)));
  return error;
}

// Names the reads that hold the instance back, leaving out itself, those with a result, and those
// absent from the graph. The set sorts the ids, giving for example `never ran: it waits on a, b`;
// with none left the text is just `never ran`.
std::string never_ran_reason(const RunState& state, const ExpandedGraph& graph, const Instance& instance) {
  std::set<std::string> waiting;
  for (const std::string& id : core::instance_reads_set(instance)) {
    if (id == instance.id || state.workflow->results.contains(id)) continue;
    auto at = graph.instances.find(id);
    if (at == graph.instances.end() || at->second.state == InstanceState::Absent) continue;
    waiting.insert(id);
  }
  if (waiting.empty()) return "never ran";
  std::string out = "never ran: it waits on ";
  bool first = true;
  for (const std::string& id : waiting) {
    if (!first) out += ", ";
    out += id;
    first = false;
  }
  return out;
}

// Settles outputs, failures and leftover steps, then commits `run_finished`. The commit comes last
// so that problems met while storing or placing output files still count towards `ok` and
// `incomplete`.
core::Result<RunOutcome> finish_outcome(RunState& state, std::optional<std::string> stop, const ExpandedGraph& graph) {
  ZU_TRY_VOID(update_scopes(state, graph));
  // An output that holds a failure is a failed run, even when the failure was recorded before this
  // invocation: the instance it names is named with the run's own failures.
  bool output_failed = false;
  // An instance already among the failures is not added twice. When the failure names an id the
  // graph does not hold, nothing can be listed, and `output_failed` alone keeps the run from
  // ending as ok.
  for (const auto& [name, value] : graph.outputs) {
    const std::optional<std::string> failure = core::first_failure(value);
    if (!failure) continue;
    output_failed = true;
    auto at = graph.instances.find(*failure);
    if (at == graph.instances.end()) continue;
    if (std::ranges::none_of(state.failures, [&](const auto& f) { return f.first == *failure; }))
      state.failures.emplace_back(*failure, at->second.reason);
  }
  // Failures arrive in the order steps ended; sorting by graph position makes the list independent
  // of timing. With three instances the positions are 0 to 2 and `n` ends at 3, so an id not in
  // the graph sorts last. The keys are views into the graph's ids, which outlive the map.
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(graph.instances.size());
  std::size_t n = 0;
  for (const auto& [id, instance] : graph.instances) position.emplace(id, n++);
  auto rank = [&](const std::string& id) {
    auto at = position.find(id);
    return at == position.end() ? n : at->second;
  };
  std::stable_sort(state.failures.begin(), state.failures.end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  bool incomplete = stop.has_value();
  // Only a run that came to its own end explains its leftover steps. After a stop, planned steps
  // without a result are expected and get no skipped event.
  if (!stop) {
    for (const auto& [name, value] : graph.outputs)
      if (core::value_has_pending(value)) incomplete = true;
    for (const auto& [id, instance] : graph.instances) {
      if (instance.state != InstanceState::Planned || state.workflow->results.contains(id)) continue;
      events::NodeSkipped e{id, instance.path, never_ran_reason(state, graph, instance), false, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt};
      ZU_TRY_VOID(append_event(state, RunEvent(std::move(e))));
      incomplete = true;
    }
  }
  const Store& store = *state.services->calls->store;
  for (const auto& [name, value] : graph.outputs) {
    // An output may be a workflow input's file that no step stored.
    if (auto stored = store_value_files(store, value); !stored) {
      ZU_TRY_VOID(append_event(state, RunEvent(events::Problem{"outputs." + name, stored.error().text})));
      incomplete = true;
      if (!stop) stop = stored.error().text;
      continue;
    }
    // One file that cannot be placed does not keep the others from being tried. The first problem
    // becomes the stop reason if there is none yet, and the rest remain in the log as `Problem`
    // events.
    for (const PlacedFile& file : output_places(name, value)) {
      auto placed = place_file(store, state.request->folder, state.request->folder.string(), file.place, file.digest);
      if (placed) continue;
      ZU_TRY_VOID(append_event(state, RunEvent(events::Problem{"outputs." + name, placed.error()})));
      incomplete = true;
      if (!stop) stop = placed.error();
    }
  }
  // The last look at the log before the outcome is built, so a run whose events could not be
  // written is not reported as finished.
  ZU_TRY_VOID(check_event_log(state));
  RunOutcome outcome;
  outcome.folder = state.request->display;
  outcome.failed = state.failures;
  outcome.outputs = graph.outputs;
  outcome.stopped = stop;
  outcome.charged_usd = state.ledger->charged_total();
  outcome.ok = state.failures.empty() && !incomplete && !output_failed;
  outcome.incomplete = incomplete;
  events::RunFinished finished{outcome.ok, incomplete, stop, outcome.charged_usd, failed_ids(state),
                               encoded_outputs(graph.outputs)};
  ZU_TRY_VOID(commit_terminal(state, RunEvent(std::move(finished))));
  return outcome;
}

// How the loop ended: `error` leads to `fail_run`, `stop` to a drain and an incomplete outcome.
// Neither means there was nothing left to do or a cancel was recorded, which `run_plan` tells
// apart by asking the admission.
struct LoopEnd {
  std::optional<core::ErrorRecord> error;
  std::optional<std::string> stop;
  // The last graph and the count of result changes it was expanded at: the run's end expands the same
  // results again only when they changed since.
  std::optional<ExpandedGraph> graph;
  std::uint64_t graph_changes = 0;
};

// Say `b` reads `a` and `a` fails. The first pass starts `a` and waits; the second expands with
// the failure, finds `b` blocked, records it and goes round again; the third has nothing to
// report, start or wait for, and ends. The loop thus returns once a pass neither records a failure
// nor has a step running, or earlier on a cancel, a stop or an error.
LoopEnd run_loop(RunState& state, ExpandedGraph first) {
  LoopEnd end;
  std::optional<ExpandedGraph>& graph = end.graph;
  graph = std::move(first);
  end.graph_changes = state.results_changes;
  // Moves the whole `end` out, graph included, so after calling it the loop must return at once:
  // `graph` refers into the moved object.
  auto ended = [&](std::optional<core::ErrorRecord> error, std::optional<std::string> stop) {
    end.error = std::move(error);
    end.stop = std::move(stop);
    return std::move(end);
  };
  for (bool first_pass = true;; first_pass = false) {
    ++state.passes;
    if (state.calls->admission->cancel_recorded()) return ended(std::nullopt, std::nullopt);
    if (!first_pass) {
      // The old graph goes first, so a long run never holds two at once.
      graph.reset();
      std::erase_if(state.tasks, [](const TaskHandle<void>& t) { return t.is_finished(); });
      auto expanded = state.workflow->expand(state.workflow->results);
      if (!expanded) return ended(expanded.error(), std::nullopt);
      graph = std::move(*expanded);
      end.graph_changes = state.results_changes;
    }
    if (auto updated = update_scopes(state, *graph); !updated) return ended(updated.error(), std::nullopt);
    // A re-expansion fills only its own problems; planning already refused the first graph's.
    if (!graph->expansion_problems.empty()) {
      std::vector<core::Problem> problems = core::dedup_problems(graph->expansion_problems);
      std::string text = "a value the run produced breaks the workflow: ";
      for (std::size_t i = 0; i < problems.size(); ++i) {
        if (auto a = append_event(state, RunEvent(events::Problem{problems[i].where, problems[i].message})); !a)
          return ended(a.error(), std::nullopt);
        if (i) text += "; ";
        text += problems[i].where + ": " + problems[i].message;
      }
      // A stop, not an error: the run then ends as any run stopped early does, its outcome printed
      // and its reason recorded, instead of as a fault of the program.
      return ended(std::nullopt, std::move(text));
    }
    // The expansion may find a step failed while it still runs. Its reason is kept in `stopping`
    // until the step's report arrives, and only then is the failure logged. Later passes may raise
    // the same stop again before that.
    for (auto& [id, running] : state.running) {
      auto at = graph->instances.find(id);
      if (at == graph->instances.end() || at->second.state != InstanceState::Failed) continue;
      state.stopping.insert_or_assign(id, at->second.reason.value_or("an assertion failed"));
      running.stop.raise();
    }
    std::vector<Report> reports = expansion_reports(state, *graph);
    bool recorded_failure = false;
    if (!reports.empty()) {
      for (Report& r : reports) {
        if (auto a = append_event(state, std::move(r.event)); !a) return ended(a.error(), std::nullopt);
        record_failure(state, r.id, r.reason, std::move(r.facts));
      }
      // The failures just recorded can block further instances, so the graph is expanded again
      // before anything is priced or started.
      continue;
    }
    // The scheduler prices and starts only instances still to run that have no result: when none is
    // left, as in the last pass of a run or the resume of a finished one, it has nothing to say.
    if (left_to_start(state, *graph)) {
      SchedulePlan plan = schedule_plan(state, *graph);
      ScheduleResults results = schedule_results(state);
      PhaseEvents phases = plan_phase_events(state.phases, plan, results, state.ledger->charged_total(),
                                             state.ledger->held_total(), state.request->approved,
                                             [&](std::string_view id) { return state.ledger->committed_by(id); });
      for (const PhasePlanned& p : phases.records)
        if (auto a = append_event(state, RunEvent(events::PhasePlanned{p.phase, p.steps, p.high})); !a)
          return ended(a.error(), std::nullopt);
      if (phases.refusal) {
        // A refusal ends the run only when nothing is running. Otherwise the pass starts nothing
        // and waits, and the next pass asks again with the charged and held amounts as they are
        // then.
        if (state.running.empty()) return ended(std::nullopt, phases.refusal);
      } else if (!state.calls->admission->cancel_recorded()) {
        RunningSet running;
        running.reserve(state.running.size());
        for (const auto& [id, step] : state.running) running.insert(id);
        std::vector<std::string> ready = ready_steps(plan, results, running, state.concurrency);
        for (const std::string& id : ready) {
          auto at = graph->instances.find(id);
          if (at == graph->instances.end()) continue;
          const Instance& instance = at->second;
          // The guard is taken before the step is prepared, and without one the step is left
          // unstarted. If the preparation fails, the guard is dropped at the end of this
          // iteration.
          std::optional<AdmissionGuard> guard = state.calls->admission->admit_work();
          if (!guard) continue;
          auto prepared = state.services->steps->prepare(instance);
          if (!prepared) {
            std::string message = state.services->steps->roads().shortened(std::move(prepared).error());
            events::NodeFailed e{id, instance.path, message, std::nullopt, std::nullopt, std::nullopt,
                                 node_declaration(state, instance)};
            if (auto a = append_event(state, RunEvent(std::move(e))); !a)
              return ended(a.error(), std::nullopt);
            record_failure(state, id, message);
            recorded_failure = true;
            continue;
          }
          start_step(state, instance, std::move(*prepared), std::move(*guard), state.workflow->concurrency(instance));
        }
      }
    }
    if (state.running.empty()) {
      // A failed preparation leaves nothing to wait for, yet what depends on that step has not
      // been settled. Another pass lets the expansion see the failure before the run ends.
      if (recorded_failure) continue;
      return ended(std::nullopt, std::nullopt);
    }
    std::vector<RunMessage> messages = state.channel.wait_messages();
    // Steps are still counted as running here, so an empty batch means no report can be expected
    // from them; waiting again would not end.
    if (messages.empty())
      return ended(plan_driver_error("the run lost track of the steps it started"), std::nullopt);
    std::optional<std::string> stop;
    std::optional<core::ErrorRecord> failed;
    for (RunMessage& m : messages) {
      if (m.code == RunMessage::Code::Step && m.report) {
        // Every report taken off the channel is handled, even after one failed: a step left counted
        // as running would have the drain wait for a report that is already gone.
        auto handled = handle_step_report(state, std::move(*m.report));
        if (failed) continue;
        if (!handled) failed = std::move(handled).error();
        else if (*handled && !stop) stop = std::move(*handled);
      } else if (m.code == RunMessage::Code::StandInExited) {
        state.stand_in_exited = true;
      }
    }
    // An error outranks a stop reason. Both are looked at after the whole batch is handled, and
    // steps still running at that point are left to the drain in `run_plan` or `fail_run`.
    if (failed) return ended(std::move(*failed), stop);
    if (auto noted = note_stand_in_exit(state, stop); !noted) return ended(noted.error(), stop);
    if (auto checked = check_event_log(state); !checked) return ended(checked.error(), stop);
    if (stop) return ended(std::nullopt, stop);
  }
}

}  // namespace

// Anything neither finished nor failed becomes `Other`, which `schedule_results` treats like a
// failure: not as work done.
core::KnownResult known_result_of(StepOutcome outcome) {
  core::KnownResult r;
  r.outcome = outcome.finished()  ? core::ResultOutcome::Succeeded
              : outcome.failed() ? core::ResultOutcome::Failed
                                 : core::ResultOutcome::Other;
  r.message = std::move(outcome.text);
  r.outputs = std::move(outcome.outputs);
  r.facts = std::move(outcome.facts);
  return r;
}

// The list is moved out and emptied first, so a second call finds nothing to join. It belongs
// after the drain, since it blocks until each task has ended.
void join_step_tasks(RunState& state) {
  std::vector<TaskHandle<void>> tasks = std::move(state.tasks);
  state.tasks.clear();
  for (TaskHandle<void>& task : tasks) (void)block_on(state.services->runtime, std::move(task));
}

// The first result is remembered and returned from then on. `run_plan` and `fail_run` may both
// ask, while the steps' `close` is to be called once.
bool close_run_resources(RunState& state) {
  if (state.cleanup_verified) return *state.cleanup_verified;
  bool verified = block_on_awaitable(state.services->runtime, [steps = state.services->steps] { return steps->close(); });
  state.cleanup_verified = verified;
  return verified;
}

// Takes the first graph as a result, so that a failed first expansion still ends the run with a
// terminal event.
core::Result<RunOutcome> run_plan(RunState& state, core::Result<ExpandedGraph> first) {
  if (!first) return std::unexpected(fail_run(state, std::move(first).error()));
  LoopEnd end = run_loop(state, std::move(*first));
  if (end.error) return std::unexpected(fail_run(state, std::move(*end.error)));
  // With neither a stop nor a cancel the loop returned because nothing was running, so there is
  // nothing to drain.
  if (end.stop || state.calls->admission->cancel_recorded()) stop_and_drain(state);
  join_step_tasks(state);
  wait_for_admitted_work(state);
  if (auto checked = check_event_log(state); !checked) return std::unexpected(fail_run(state, checked.error()));
  std::optional<ExpandedGraph> final_graph;
  if (!state.calls->admission->cancel_recorded()) {
    // Draining may have recorded more results, for example a step that finished while being
    // stopped. The count then differs, and the graph is expanded anew so that the outputs include
    // them.
    if (end.graph && end.graph_changes == state.results_changes) {
      final_graph = std::move(end.graph);
    } else {
      end.graph.reset();
      auto expanded = state.workflow->expand(state.workflow->results);
      if (!expanded) return std::unexpected(fail_run(state, std::move(expanded).error()));
      final_graph = std::move(*expanded);
    }
  }
  end.graph.reset();
  // Closing comes after the join and the wait for admitted work, when no step should be using
  // those parts any more.
  if (!close_run_resources(state))
    return std::unexpected(fail_run(state, plan_driver_error("node-host cleanup could not be verified")));
  auto finished = state.calls->admission->finish_run();
  if (!finished) return std::unexpected(fail_run(state, plan_driver_error(finished.error().message)));
  // A cancel may be recorded after the final graph was made. The answer of `finish_run` decides:
  // if it is false and a cancel is recorded, the run ends as interrupted below and the graph goes
  // unused.
  if (*finished || !state.calls->admission->cancel_recorded()) {
    if (!final_graph)
      return std::unexpected(fail_run(state, plan_driver_error("the run has no final expansion")));
    auto outcome = finish_outcome(state, end.stop, *final_graph);
    if (!outcome) return std::unexpected(fail_run(state, outcome.error()));
    return outcome;
  }
  // An interrupted run reports its failures and charges but no outputs. It commits `run_cancelled`
  // in place of `run_finished`, so the run keeps a single terminal event.
  RunOutcome outcome;
  outcome.folder = state.request->display;
  outcome.failed = state.failures;
  outcome.charged_usd = state.ledger->charged_total();
  outcome.incomplete = true;
  outcome.interrupted = true;
  ZU_TRY_VOID(commit_terminal(state, RunEvent(events::RunCancelled{"interrupted", outcome.charged_usd})));
  return outcome;
}

}  // namespace zu::runtime
