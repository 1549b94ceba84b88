/*
 * Sets up the store, adapters, routes and runtime once, then lets a test make calls in the order
 * invoke(), step(), start() and finish(), with call() joining the last two. State meant to outlive
 * an invocation is in the rig's store and log file, while the ledger, services and stop signal are
 * new for each invocation. The ledger is restored from the log, so a later invocation knows what
 * earlier ones held and spent. Adapters are scripted, and time is either real or moved by hand.
 * Two helpers at the end check the log's holds and unwrap coded failures.
 */
#pragma once
// A real store and event log in a scratch folder and a real runtime, on which the call layer's tests
// make paid calls: a registry of scripted adapters, a step with its declared calls and bound routes,
// and one invocation of a run after another over the same store and log.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../async/test_support.hpp"
#include "call_setup.hpp"
#include "calls/manual_clock.hpp"
#include "calls/scripted_adapters.hpp"
#include "calls/test_event_log.hpp"
#include "core/json/json.hpp"
#include "core/routes/route.hpp"
#include "runtime/async/task.hpp"
#include "runtime/budget/budget_ledger.hpp"
#include "runtime/calls/adapter_registry.hpp"
#include "runtime/calls/call_context.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/calls/dispatch.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/work_lock.hpp"

namespace zu::testing {

namespace fs = std::filesystem;

// The parts are shared pointers, so copies of a Step, such as the one a started task captures,
// refer to the same context, tally and files. Several calls made with one Step therefore count in
// one tally.
struct Step {
  std::shared_ptr<runtime::StepCallContext> context = std::make_shared<runtime::StepCallContext>();
  std::shared_ptr<runtime::StepCallTally> tally = std::make_shared<runtime::StepCallTally>();
  std::shared_ptr<runtime::RunFileTable> files = std::make_shared<runtime::RunFileTable>();
};

// One invocation of a run: its own stop, ledger rebuilt from the log, log opened anew, services.
struct Invocation {
  runtime::StopSignal stop;
  // Stays null when a test wires the ledger and services to another kind of log itself.
  std::shared_ptr<TestEventLog> log;
  std::shared_ptr<runtime::BudgetLedger> ledger;
  std::shared_ptr<runtime::CallServices> services;
};

// Members are destroyed in reverse order of declaration, so that order matters: the scratch folder
// comes first and goes last, the lock tables precede the store that is built on them, and the
// runtime comes last.
class CallRig {
 public:
  // With a root given, the store and the log are placed there, so several rigs or processes can
  // work over the same files; the rig's own scratch folder is still made but holds neither.
  explicit CallRig(bool manual_clock = false, std::size_t threads = 2, std::optional<fs::path> root = std::nullopt)
      : root_(root.value_or(dir_.path())),
        locks_({std::chrono::seconds(30), std::chrono::milliseconds(20)}, [](std::string_view) {}),
        store_(std::make_shared<runtime::Store>(root_ / "cache", locks_, work_)),
        registry_(std::make_shared<TestRegistry>()),
        adapter_(std::make_shared<ScriptedCallAdapter>()),
        jobs_(std::make_shared<ScriptedJobAdapter>()),
        runtime_(runtime::testing::start_runtime(threads)) {
    if (manual_clock) {
      // Both pointers name one clock: manual_ for the test to move, clock_ for the services to
      // read. Without a manual clock manual_ stays null.
      manual_ = std::make_shared<ManualClock>();
      clock_ = manual_;
    } else {
      clock_ = std::make_shared<runtime::SteadyCallClock>();
    }
    // The capability and provider must match those in standard_routes(), or the routes would name
    // adapters the registry does not have.
    registry_->add("image.generate", "prov", runtime::RegistryEntry{adapter_});
    registry_->add("video.generate", "prov", runtime::RegistryEntry{jobs_});
    routes_ = standard_routes();
    engine_.store = store_;
    engine_.registry = registry_;
    engine_.live = true;
  }
  // The runtime is stopped before any member is destroyed, because its tasks may still use the
  // store and the adapters.
  ~CallRig() { runtime_->shutdown(); }

  const runtime::Store& store() const { return *store_; }
  const fs::path& root() const { return root_; }
  fs::path log_path() const { return root_ / "events.jsonl"; }
  ScriptedCallAdapter& adapter() { return *adapter_; }
  std::shared_ptr<ScriptedCallAdapter> adapter_ptr() { return adapter_; }
  ScriptedJobAdapter& jobs() { return *jobs_; }
  TestRegistry& registry() { return *registry_; }
  // invoke() copies the engine, so a change made through this reference reaches only invocations
  // created afterwards.
  runtime::CallEngine& engine() { return engine_; }
  // Valid only in a rig built with manual_clock set, as the pointer is null otherwise.
  ManualClock& clock() { return *manual_; }
  boost::asio::any_io_executor executor() { return runtime_->executor(); }
  // The reference can be assigned to replace a route, which affects steps made later. An unknown
  // capability gets a null entry, which step_context() declares but does not bind.
  std::shared_ptr<const core::Route>& route(const std::string& capability) { return routes_[capability]; }

  // A new invocation over the same store and log; the ledger has the ceiling given (none: no ceiling).
  Invocation invoke(std::optional<core::Usd> ceiling = usd(10), std::string invocation_id = "") {
    Invocation inv;
    // Generated ids run inv1, inv2 and so on; an id passed in does not use up a number.
    if (invocation_id.empty()) invocation_id = "inv" + std::to_string(++invocations_);
    inv.log = std::make_shared<TestEventLog>(log_path(), invocation_id);
    inv.ledger = runtime::new_budget_ledger(ceiling.has_value(), ceiling.value_or(core::Usd{0}), inv.log);
    // Restoring has to come before the first call, or holds and charges already in the log would
    // be missing from what the ceiling is compared with.
    inv.ledger->restore_budget_ledger(read_event_lines(log_path()), {});
    auto engine = std::make_shared<runtime::CallEngine>(engine_);
    inv.services = runtime::new_call_services(engine, inv.ledger, inv.log, invocation_id, inv.stop, clock_);
    return inv;
  }

  // A step declaring `calls` calls of each capability, with the rig's routes bound.
  Step step(std::string id, std::vector<std::string> capabilities = {"image.generate"}, std::uint32_t calls = 8) {
    Step s;
    // Only the context is replaced; the tally and the file table are the new, empty ones from the
    // Step itself.
    s.context = step_context(std::move(id), capabilities, routes_, calls);
    return s;
  }

  // Starts the call on the runtime; the handle completes with its outcome.
  runtime::TaskHandle<runtime::CallOutcome> start(const Invocation& inv, const Step& s, core::JsonValue request,
                                                  std::string capability = "image.generate") {
    // Copied so that the task owns the services by itself and does not depend on the caller's
    // Invocation, which may be gone before the task ends.
    auto services = inv.services;
    return runtime::spawn_task(runtime_->executor(), [=]() {
      return runtime::dispatch_capability_request(request, services, s.context, s.tally, s.files, capability);
    });
  }

  // Blocks the calling thread. There are two layers of failure: a task that did not complete fails
  // the test and is turned into an internal call failure, while a call that completed with a
  // failure is returned untouched for the test to examine.
  runtime::CallOutcome finish(runtime::TaskHandle<runtime::CallOutcome> handle) {
    auto result = runtime::block_on(runtime_->executor(), std::move(handle));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    if (!result) return std::unexpected(runtime::CallFailure::internal("the call's task failed"));
    return std::move(*result);
  }

  runtime::CallOutcome call(const Invocation& inv, const Step& s, core::JsonValue request,
                            std::string capability = "image.generate") {
    return finish(start(inv, s, std::move(request), std::move(capability)));
  }

  // Runs the call while moving the manual clock on past every wait it parks on.
  runtime::CallOutcome call_advancing(const Invocation& inv, const Step& s, core::JsonValue request,
                                      std::string capability = "image.generate") {
    auto handle = start(inv, s, std::move(request), std::move(capability));
    // finish() blocks, so it runs on another thread and leaves this one free to move the clock.
    // The handle is captured by reference, which holds because done.get() is reached before this
    // function returns.
    auto done = std::async(std::launch::async, [&] { return finish(std::move(handle)); });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      // The clock moves only while something is parked on it, so time does not run ahead of a call
      // that is still working. Needs a manual clock.
      if (manual_->sleepers() > 0) manual_->advance(std::chrono::seconds(120));
    }
    return done.get();
  }

 private:
  ScratchFolder dir_;
  fs::path root_;
  runtime::CacheLockTable locks_;
  runtime::WorkLockTable work_;
  std::shared_ptr<runtime::Store> store_;
  std::shared_ptr<TestRegistry> registry_;
  std::shared_ptr<ScriptedCallAdapter> adapter_;
  std::shared_ptr<ScriptedJobAdapter> jobs_;
  Routes routes_;
  std::shared_ptr<ManualClock> manual_;
  std::shared_ptr<const runtime::CallClock> clock_;
  runtime::CallEngine engine_;
  int invocations_ = 0;
  std::unique_ptr<runtime::Runtime> runtime_;
};

// Every hold in the log was settled exactly once.
inline void expect_holds_settled_once(const fs::path& log) {
  // Counts are kept by node id over the whole log, across invocations, so an id reserved again in
  // a later invocation counts as 2 and fails. Records without an event or a node id are skipped.
  std::map<std::string, int> reserved, settled;
  for (const auto& r : read_event_lines(log)) {
    const auto* event = r.find("event");
    const auto* node = r.find("node_id");
    if (!event || !node) continue;
    if (event->as_text() == "budget_reserved") ++reserved[node->as_text()];
    if (event->as_text() == "budget_settled") ++settled[node->as_text()];
  }
  for (const auto& [node, n] : reserved) {
    EXPECT_EQ(n, 1) << node << " was reserved " << n << " times";
    // Indexing adds a zero for a node that was never settled, which reports it as settled 0 times.
    // The loop below is not misled, since such a node is in `reserved`.
    EXPECT_EQ(settled[node], 1) << node << " was settled " << settled[node] << " times";
  }
  for (const auto& [node, n] : settled) EXPECT_TRUE(reserved.contains(node)) << node << " was settled unreserved";
}

// The reference points into the outcome, so it must not be kept after the outcome is gone; using
// it within the same expression as a temporary is fine. When there is no coded failure the test
// fails and an empty error is returned, so the caller has something to read.
inline const runtime::RpcError& rpc_of(const runtime::CallOutcome& outcome) {
  static const runtime::RpcError none{};
  EXPECT_FALSE(outcome.has_value());
  if (outcome) return none;
  const auto* rpc = outcome.error().rpc();
  EXPECT_NE(rpc, nullptr) << "not a coded failure";
  return rpc ? *rpc : none;
}

}  // namespace zu::testing
