/*
 * Carries a run from its plan to its outcome. check_run_preconditions turns a plan that may start
 * into the CheckedPlan drive_run takes. drive_run then starts its watchers, opens the folder
 * through open_run, restores recorded results, opens the event log, sets up budget and calls,
 * settles the first graph, logs the start and hands over to run_plan. Afterwards it ends the
 * watchers, joins the step tasks and closes the resources, in that order. An early return after
 * the watchers are spawned must call end_watchers first, since they run beside this thread of
 * control.
 */
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/expand/expand.hpp"
#include "core/plan/plan_digest.hpp"
#include "core/plan/plan_summary.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/call_event_log.hpp"
#include "runtime/events/event_readers.hpp"
#include "runtime/events/event_values.hpp"
#include "runtime/events/invocation_id.hpp"
#include "runtime/folder/run_folder.hpp"
#include "runtime/folder/run_index.hpp"
#include "runtime/paths/work_paths.hpp"
#include "runtime/protocol/finished_outputs.hpp"
#include "runtime/runner/drive/local_control.hpp"
#include "runtime/runner/drive/placed_file.hpp"
#include "runtime/runner/drive/recorded_run.hpp"
#include "runtime/runner/drive/run_state.hpp"
#include "runtime/step_attempt/tool_programs.hpp"
#include "runtime/store/store_sweep.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

core::ErrorRecord driver_error(std::string text) { return {std::move(text), core::ErrorClass::Command}; }

// Maybe counts like Planned, so ceiling, keys and programs are also demanded for instances that
// may turn out not to run.
bool still_to_run(const core::Instance& instance) {
  return instance.state == core::InstanceState::Planned || instance.state == core::InstanceState::Maybe;
}

// A resumed run's finished steps keep their files where the run placed them: each is put back from the
// store (a missing or replaced one placed again, an identical one left as it is). A step whose file
// cannot be put back, the store no longer holding it, counts as not finished and runs again.
void put_back_step_files(const Store& store, const fs::path& folder, const RecordedRun& recorded,
                         std::vector<std::string>& restored, core::KnownResults& results) {
  const StepFolders& names = recorded.step_folders->names;
  // The predicate changes results as well: an id dropped from restored is erased there too. The
  // two must shrink together, because drive_run later settles the plan's graph with both.
  std::erase_if(restored, [&](const std::string& id) {
    const std::string* path = recorded.finished_path(id);
    auto at = results.find(id);
    // An id without a recorded path or a result has no files to place, so it stays in the list
    // untouched.
    if (!path || at == results.end()) return false;
    NamedValues outputs;
    outputs.reserve(at->second.outputs.size());
    for (const auto& [port, value] : at->second.outputs) outputs.emplace_back(port, value);
    for (const PlacedFile& file : step_file_places(names.folder_of(*path, instance_path_of(id)), outputs)) {
      // The first file that cannot be placed settles the matter for the whole step. Files of that
      // step placed before it are left where they are.
      if (place_file(store, folder, folder.string(), file.place, file.digest)) continue;
      results.erase(id);
      return true;
    }
    return false;
  });
}

// Holds the folder lock together with what the log told. drive_run keeps this object until it
// returns, but drops recorded early to free memory.
struct OpenedRun {
  RunFolderLock lock;
  std::unique_ptr<RecordedRun> recorded;
};

// Locks the folder and checks or creates the run in it. The plan file is written last, after the
// index entry and the reading of the log, because its presence is what marks the folder as holding
// a run: a resume without it is refused.
core::Result<OpenedRun> open_run(RunDriverServices& services, RunWorkflow& workflow, const RunRequest& request,
                                 const std::string& digest, std::ostream& err) {
  const Store& store = *services.calls->store;
  // Waits up to 60 seconds for a prune of the store. This comes before the folder is touched, so a
  // refusal here leaves nothing behind.
  if (store.cache_locks().wait_cache_prune(store.root(), std::chrono::seconds(60)))
    return std::unexpected(driver_error(std::string(kPruneRefusal)));
  const std::string& display = request.display;
  // Before the lock file is made: a folder of the user's is left as it was.
  if (!request.resume) ZU_TRY_VOID(check_folder_unused(request.folder, display));
  core::Result<RunFolderLock> locked = request.resume ? lock_run_folder(request.folder, display)
                                                      : make_and_lock_run_folder(request.folder, display);
  if (!locked) return std::unexpected(locked.error());
  if (request.resume) {
    std::error_code failure;
    // Looked up once the lock is held, so the answer cannot rest on a look taken before another
    // holder let go. symlink_status does not follow links: a plan path that is a dangling link
    // still counts as present.
    if (!fs::exists(fs::symlink_status(plan_path(request.folder), failure)))
      return std::unexpected(driver_error(display + " no longer holds a run"));
  }
  // What was read ahead is used where there is any; with an empty FolderRead both the plan check
  // and the reading of the log below fall back to the folder itself.
  FolderRead ahead = request.read_ahead ? request.read_ahead->take(request.folder) : FolderRead{};
  ZU_TRY_VOID(ahead.plan ? check_run_plan(*ahead.plan, display, digest, request.stand_in)
                         : check_folder_run(request.folder, display, digest, request.stand_in));
  // A new run that fails before its plan is written (a full disk) has no run to resume: its folder is
  // no claim, so the same name or folder may be used again once there is room.
  auto unplanned = [&](core::ErrorRecord error) -> core::Result<OpenedRun> {
    // Cleans up for a new run only. A resumed folder belongs to an earlier run, so its files and
    // index entry stay, and just the error is passed on. The result of removing the entry is
    // ignored so that the first error is the one reported.
    if (!request.resume) {
      release_unplanned_folder(*locked);
      if (request.index_root) (void)remove_run_index_entry(*request.index_root, request.folder);
    }
    return std::unexpected(std::move(error));
  };
  if (request.index_root) {
    if (auto recorded = record_run_in_index(*request.index_root, request.folder); !recorded)
      return unplanned(core::ErrorRecord{
          "cannot record " + display + " in the project's run index: " + recorded.error().short_text(),
          core::ErrorClass::Io});
  }
  std::unique_ptr<RecordedRun> recorded = std::move(ahead.recorded);
  if (!recorded) {
    fs::path events = events_path(request.folder);
    // Records are folded one at a time as repair_events hands them over, so the raw log need not
    // be held in memory as a whole. A true result means the unfinished last line was cut, which
    // the user is told; it is no error.
    recorded = std::make_unique<RecordedRun>(std::make_unique<StoreFileLookup>(store));
    auto repaired = repair_events(
        events, [&](core::JsonValue&& record) { recorded->fold(std::move(record)); }, RecordedRun::kRead);
    if (!repaired) return std::unexpected(core::ErrorRecord{repaired.error(), core::ErrorClass::Io});
    if (*repaired)
      err << "note: " << events.string()
          << " ended in a line an earlier invocation did not finish writing; it was left out\n";
  }
  // A second check, on what the log says: the plan file may match the digest while the events were
  // recorded under another one.
  if (recorded->other_plan(digest))
    return std::unexpected(
        driver_error(display + " holds a run of another workflow or other inputs; choose a new folder"));
  // Placed after the checks that can refuse the folder, so that a folder holding another run is
  // not tidied up on the way to the refusal.
  remove_stale_temp_files(*locked);
  walk_store(store);
  // The value tested is an error code, so the branch is taken on failure. On a new run the failure
  // goes through unplanned, which gives the folder up again.
  if (auto written =
          write_plan_if_absent(*locked, [&](const PlanSink& sink) { workflow.write_plan(digest, sink); });
      written)
    return unplanned(core::io_error_with_path(plan_path(request.folder).string(), written));
  return OpenedRun{std::move(*locked), std::move(recorded)};
}

// Time of the plan file, cut to milliseconds. A failure gives a default WallTime instead of an
// error, since the value only backs up run_started_info when a start is already in the log.
WallTime plan_modified(const fs::path& folder) {
  std::error_code failure;
  auto time = fs::last_write_time(plan_path(folder), failure);
  if (failure) return WallTime{};
  auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::time_point_cast<std::chrono::milliseconds>(system);
}

}  // namespace

// Runs the closers one after another in list order and tells whether all reported success. With
// three closers of which the second throws, the third is still awaited and the result is false; an
// empty list gives true.
boost::asio::awaitable<bool> close_each(std::vector<RunCloser> closers) {
  bool clean = true;
  for (const RunCloser& closer : closers) {
    try {
      if (!co_await closer()) clean = false;
    } catch (...) {
      clean = false;  // one that failed outright did not close cleanly either; the rest are still tried
    }
  }
  co_return clean;
}

boost::asio::awaitable<StepReport> RunSteps::work(StepTask task) { return dispatch_step(std::move(task)); }

// The base class has nothing to close, and true is what counts as a clean close.
boost::asio::awaitable<bool> RunSteps::close() { co_return true; }

boost::asio::awaitable<void> RunSteps::stand_in_exited() { co_await wait_time_limit(std::nullopt); }

std::expected<std::shared_ptr<EventLog>, std::error_code> RunEnvironment::open_log(const fs::path& path,
                                                                                   std::string_view invocation_id,
                                                                                   std::string_view plan) {
  return open_event_log(path, invocation_id, plan);
}

std::ostream& RunEnvironment::out() { return std::cout; }

std::ostream& RunEnvironment::err() { return std::cerr; }

std::shared_ptr<InterruptSource> RunEnvironment::interrupts(const boost::asio::any_io_executor& executor) {
  return process_interrupts(executor);
}

CancelSource RunEnvironment::cancel_source() const {
  return signal_cancel_source(std::getenv("VELTO_ZU_CANCEL_SOURCE"));
}

std::unique_ptr<RunControlOwner> RunEnvironment::start_control(const fs::path& folder, std::string_view plan,
                                                               std::string_view invocation_id,
                                                               std::shared_ptr<RunAdmission> admission) {
  return start_local_control(folder, plan, invocation_id, std::move(admission));
}

bool RunEnvironment::find_program(std::string_view name) const {
  return find_tool_program(name, core::ProcessEnvironment{}).has_value();
}

// Runs its checks in a fixed order: problems in the plan, the ceiling, provider keys, programs.
// The first check that fails is the one reported, but plan problems, keys and programs are each
// listed in full, so the user can mend them in one go. Ceiling and keys matter to live runs alone;
// plan problems and programs are checked for all.
core::Result<CheckedPlan> check_run_preconditions(const core::ExpandedGraph& plan, bool live,
                                                  const std::vector<std::string>& plan_billed,
                                                  const MissingKeys& missing_keys,
                                                  const RunEnvironment& environment) {
  if (!plan.problems.empty()) {
    std::string text = "the plan is refused:\n";
    for (std::size_t i = 0; i < plan.problems.size(); ++i) {
      if (i) text += "\n";
      text += plan.problems[i].where + ": " + plan.problems[i].message;
    }
    return std::unexpected(driver_error(std::move(text)));
  }
  if (live && !plan.ceiling) {
    // Without a ceiling, a high estimate above zero refuses at once. A zero estimate is believed
    // only if the routes of all instances still to run are bound to providers in plan_billed: one
    // planned instance with an unbound route, or with a provider outside that list, is enough to
    // refuse.
    bool refuse = core::plan_price_total(plan).high.micros != 0;
    std::set<std::string_view> billed(plan_billed.begin(), plan_billed.end());
    for (const auto& [id, instance] : plan.instances) {
      if (refuse) break;
      if (!still_to_run(instance)) continue;
      for (const auto& [capability, bound] : instance.routes)
        if (!bound.route || !billed.contains(bound.route->provider)) refuse = true;
    }
    if (refuse)
      return std::unexpected(
          driver_error("a live run needs a ceiling: pass --max-usd, or set budget.max_usd in the workflow or in ve.veve"));
  }
  if (live && !missing_keys.empty()) {
    // By the key's variable: the declared steps that need it, once each, in plan order.
    std::map<std::string_view, std::vector<std::string_view>> needed;
    for (const auto& [id, instance] : plan.instances) {
      // Instances in the plan's cached set are passed over here, so a missing key does not block a
      // run whose steps needing it are all cached.
      if (!still_to_run(instance) || plan.cached.contains(id)) continue;
      for (const auto& [capability, bound] : instance.routes) {
        if (!bound.route) continue;
        auto key = missing_keys.find(bound.route->provider);
        if (key == missing_keys.end()) continue;
        // Providers that share a variable fall into one row, and the search below keeps a step
        // with many instances from being named more than once. The views point into plan and
        // missing_keys, which outlive this map.
        auto& steps = needed[key->second];
        if (std::find(steps.begin(), steps.end(), instance.step) == steps.end()) steps.push_back(instance.step);
      }
    }
    // Keys may be missing without any step needing them; the run then goes ahead.
    if (!needed.empty()) {
      std::string text = "a live run needs a provider key that is not set:";
      for (const auto& [variable, steps] : needed) {
        text += fmt::format("\n{} (for {}): set it in the environment or in .env", variable, fmt::join(steps, ", "));
      }
      return std::unexpected(driver_error(std::move(text)));
    }
  }
  std::map<std::string, std::vector<std::string>> missing;
  for (const auto& [id, instance] : plan.instances) {
    if (!still_to_run(instance) || !instance.node_type || !instance.node_type->spec) continue;
    for (const std::string& requirement : instance.node_type->spec->tools) {
      std::string name = tool_requirement_name(requirement);
      // A requirement that yields no program name asks for nothing that could be looked up, so it
      // is skipped.
      if (name.empty() || environment.find_program(name)) continue;
      auto& ids = missing[name];
      // The same id comes up again when two requirements of its node type reduce to one program
      // name.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  if (!missing.empty()) {
    std::string text = "a program the run needs is not installed:";
    for (const auto& [name, ids] : missing) {
      text += "\n" + name + " (for ";
      for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + ids[i];
      text += "): install it, or set " + tool_override_var(name);
    }
    return std::unexpected(driver_error(std::move(text)));
  }
  return CheckedPlan(plan);
}

// Returns either the outcome of run_plan or the error that stopped the run. The caller's services,
// workflow and request are used throughout and must stay alive for the whole call;
// workflow.results is changed along the way.
RunStartResult drive_run(RunDriverServices& services, const CheckedPlan& checked,
                         std::optional<std::string> plan_digest, RunWorkflow& workflow, const RunRequest& request) {
  const core::ExpandedGraph& plan = checked.graph();
  RunEnvironment& environment = *services.environment;
  std::ostream& out = environment.out();
  std::ostream& err = environment.err();
  // Refused before any watcher is spawned, which is why this return alone needs no end_watchers.
  if (!plan_digest) return driver_error(std::string(core::kNoPlanDigest));
  const std::string& digest = *plan_digest;

  RunState state;
  // The state holds plain pointers to the caller's objects, so no task that uses the state may be
  // left running when this function returns.
  state.services = &services;
  state.request = &request;
  state.workflow = &workflow;
  StopSignal stop;
  // Starts out null because the admission does not exist yet. The watcher is started ahead of it
  // so that an interrupt while the folder is being opened is already noticed; the admission is
  // sent through this slot later.
  ArmingSlot arming{nullptr};
  StopSignal abort_watchers;
  std::vector<TaskHandle<void>> watchers;
  {
    SignalWatcher watcher{environment.interrupts(services.runtime), arming.subscribe(), stop, abort_watchers,
                          state.channel.sender(), environment.cancel_source()};
    // The shared pointer makes the callable copyable around a watcher that is moved. The body
    // moves the watcher out, so it may be called once only.
    auto body = [w = std::make_shared<SignalWatcher>(std::move(watcher))]() { return signal_watcher(std::move(*w)); };
    watchers.push_back(spawn_task(services.runtime, std::move(body)));
  }
  {
    auto body = [steps = services.steps, abort = abort_watchers,
                 sender = state.channel.sender()]() -> boost::asio::awaitable<void> {
      auto ended = steps->stand_in_exited();
      auto aborted = wait_stopped(abort);
      auto first = co_await race(RaceOrder::Fixed, std::move(aborted), std::move(ended));
      // Index 1 is the exit, since aborted is passed to the race first. An abort ends the watcher
      // without a message.
      if (first.index() == 1) sender.send(RunMessage{RunMessage::Code::StandInExited, std::nullopt});
    };
    watchers.push_back(spawn_task(services.runtime, std::move(body)));
  }
  // The signal must be raised before the handles are waited for, or block_on could wait for
  // watchers that have no reason to end. Clearing the list leaves nothing to wait for on a further
  // call.
  auto end_watchers = [&] {
    abort_watchers.raise();
    for (TaskHandle<void>& w : watchers) (void)block_on(services.runtime, std::move(w));
    watchers.clear();
  };

  auto opened = open_run(services, workflow, request, digest, err);
  if (!opened) {
    end_watchers();
    return opened.error();
  }
  RecordedRun& recorded = *opened->recorded;
  // Fills workflow.results from the log; put_back_step_files below then takes out the steps whose
  // files are gone, so the two calls cannot change places.
  std::vector<std::string> restored = recorded.restore_results(workflow.results);
  state.step_folders = recorded.step_folders;
  put_back_step_files(*services.calls->store, request.folder, recorded, restored, workflow.results);
  // A reference into recorded: restoring the budget, the search for run_started and
  // run_started_info all have to happen before recorded is reset.
  const std::vector<core::JsonValue>& kept = recorded.kept;

  std::string invocation = new_invocation_id();
  fs::path events = events_path(request.folder);
  state.events_path = events.string();
  auto opened_log = environment.open_log(events, invocation, digest);
  if (!opened_log) {
    end_watchers();
    return core::io_error_with_path(state.events_path, opened_log.error());
  }
  state.log = *opened_log;

  auto call_events = call_event_log(state.log);
  const bool live = services.calls->live;
  // The ledger is switched on for a live run or when a ceiling is set. A live run without a
  // ceiling passes 0 as the amount and names the plan-billed providers to the ledger just below,
  // the same list the ceiling check in check_run_preconditions goes by.
  state.ledger = new_budget_ledger(live || plan.ceiling.has_value(), plan.ceiling.value_or(core::Usd{0}), call_events);
  if (live && !plan.ceiling)
    state.ledger->with_own_plan_providers({services.plan_billed.begin(), services.plan_billed.end()});
  // Has to come before charged_total is read for the start event, so that charges recorded by
  // earlier invocations are part of the total.
  state.ledger->restore_budget_ledger(kept, workflow.step_budgets);
  state.calls = new_call_services(services.calls, state.ledger, call_events, invocation, stop,
                                  std::make_shared<SteadyCallClock>());

  events::RunStarted started;
  started.workflow = workflow.id;
  // Judged by the records found, not by the request: resuming a folder whose log is still empty is
  // logged as a first start.
  started.resumed = recorded.count != 0;
  started.stand_in = services.calls->stand_in != nullptr;
  started.ceiling = plan.ceiling;
  started.charged = state.ledger->charged_total();
  core::PriceTotal total = core::plan_price_total(plan);
  started.estimate_low = total.low;
  started.estimate_high = total.high;
  // A run keeps the name and creation time of its recorded start, whatever the present request
  // says. Without such a record, as when an earlier invocation ended before writing it, both are
  // set anew.
  bool has_started = std::any_of(kept.begin(), kept.end(), [](const core::JsonValue& r) {
    const core::JsonValue* kind = r.find("event");
    return kind && kind->is_text() && kind->as_text() == "run_started";
  });
  if (has_started) {
    RunStartedInfo info = run_started_info(kept, plan_modified(request.folder));
    started.name = info.name;
    started.created_at = info.created_at;
  } else {
    started.name = request.name;
    started.created_at = rfc3339_text(wall_now());
  }
  started.repeat = request.repeat;

  // What the log held is restored by now and the plan is read: the first graph is expanded with
  // neither beside it, so a resumed long run holds one graph at a time.
  std::unordered_map<std::string, std::string> identities = std::move(recorded.identities);
  // Ends the life of kept and recorded as well. The identities, the restored ids and the step
  // folders were taken out before; the folder lock in opened stays held.
  opened->recorded.reset();
  std::optional<core::ExpandedGraph> handed = workflow.take_plan();
  core::Result<core::ExpandedGraph> first = [&]() -> core::Result<core::ExpandedGraph> {
    // The plan's graph is what expansion makes while the recorded results change no more than their
    // own instances' states: one expansion serves the plan and the run.
    if (handed && core::settle_known_results(*handed, restored, workflow.results)) return std::move(*handed);
    // Frees the plan's graph before another is expanded, so the two are not in memory together.
    handed.reset();
    return workflow.expand(workflow.results);
  }();
  handed.reset();
  // Swapping with an empty vector gives the memory back, which clear() need not do; the identities
  // are released the same way below.
  std::vector<std::string>().swap(restored);
  // A failed expansion does not return here. It is carried in first to run_plan, after the start
  // has been logged.
  if (first) {
    // The plan digest covers the workflow documents, not the files they name: a result whose
    // identity changed since was made of other inputs and must not count as done.
    for (const auto& [id, identity] : identities) {
      if (!workflow.results.contains(id)) continue;
      auto at = first->instances.find(id);
      // An instance that is no longer in the graph, or has no identity now, offers nothing to
      // compare and is let through. Results that put_back_step_files removed were already skipped
      // above, as those steps run again.
      if (at == first->instances.end() || !at->second.identity || *at->second.identity == identity) continue;
      end_watchers();
      return driver_error(request.display +
                          " holds a run of another workflow or other inputs; choose a new folder");
    }
  }
  std::unordered_map<std::string, std::string>().swap(identities);

  // Logged after the identity check, so a refused resume adds no start record, and before
  // run_plan, so the start precedes what the run itself logs.
  if (auto appended = append_run_event(*state.log, RunEvent(std::move(started))); !appended) {
    end_watchers();
    return core::ErrorRecord{state.events_path + ": " + appended.error().message, core::ErrorClass::Io};
  }

  std::unique_ptr<RunControlOwner> owner =
      environment.start_control(request.folder, digest, invocation, state.calls->admission);
  // Having no local control is not fatal: owner stays null, and the later uses of it test for
  // that.
  if (!owner) err << "note: local run control is unavailable; signal cancellation remains available\n";
  // Hands the waiting signal watcher the admission that did not exist when it was spawned.
  arming.send(state.calls->admission);
  environment.arm();
  out << "run       " << request.display << "\n" << std::flush;
  err << "invocation " << invocation << "\n" << (owner ? "control   available\n" : "control   unavailable\n") << std::flush;

  services.presentation->show_viewer();

  core::Result<RunOutcome> result = run_plan(state, std::move(first));

  end_watchers();
  // Step tasks are joined before the resources are closed, so that none is still using a node host
  // when it goes away.
  join_step_tasks(state);
  bool verified = close_run_resources(state);
  std::optional<core::JsonValue> terminal = state.calls->admission->terminal_record();
  // A receipt is saved only if cleanup was verified, control is available and a terminal record
  // exists. Failing to save it yields a note and does not change the outcome of the run.
  if (!verified) {
    err << "note: node-host cleanup could not be verified; no completion receipt was saved\n";
  } else if (owner && terminal && !owner->save_receipt(*terminal)) {
    err << "note: local cleanup completed, but its control receipt could not be saved\n";
  }
  // Released only now, because saving the receipt goes through the owner.
  owner.reset();
  // An error from run_plan is returned this late on purpose of order: the watchers, tasks,
  // resources and control above are wound up for a failed run just as for a finished one.
  if (!result) return std::move(result).error();
  return std::move(*result);
}

}  // namespace zu::runtime
