#pragma once
// A run driven end to end in a scratch folder: a real store, run folder, event log and runtime; a
// workflow of `zu/select@1` steps expanded by hand (each step picks its upstream's value, so a chain
// waits on its predecessor), prepared for the engine's own body, and every outside seam a recording
// fake.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../async/test_support.hpp"
#include "../calls/call_setup.hpp"
#include "core/builtins/catalog.hpp"
#include "core/json/json.hpp"
#include "select_chain.hpp"
#include "runtime/paths/work_paths.hpp"
#include "runtime/runner/drive/local_control.hpp"
#include "runtime/runner/drive/run_driver.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/work_lock.hpp"

namespace zu::testing {

namespace rt = zu::runtime;

// The plan checked as the run verb checks it (with the services' live flag, no key missing, programs
// found as the services' environment finds them), then driven; a refusal fails the case.
inline rt::RunStartResult drive_checked(rt::RunDriverServices& services, const core::ExpandedGraph& plan,
                                        std::optional<std::string> digest, rt::RunWorkflow& workflow,
                                        const rt::RunRequest& request) {
  auto checked =
      rt::check_run_preconditions(plan, services.calls->live, services.plan_billed, {}, *services.environment);
  if (!checked) return checked.error();
  return rt::drive_run(services, *checked, std::move(digest), workflow, request);
}

// Fires once, at once: a signal that came before the run was armed.
class ImmediateInterrupt final : public rt::InterruptSource {
 public:
  boost::asio::awaitable<bool> wait_for_interrupt() override { co_return true; }
};

// Never fires.
class NoInterrupt final : public rt::InterruptSource {
 public:
  boost::asio::awaitable<bool> wait_for_interrupt() override {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    auto [failure] = co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)failure;
    co_return false;
  }
};

// A rig's steps: `zu/select@1` steps prepared for the engine's own body and dispatched as the run
// dispatches them, their messages shortened relative to `root`; a case replaces what it fakes.
class RigSteps final : public rt::RunSteps {
 public:
  std::expected<std::shared_ptr<const rt::InstanceContext>, std::string> prepare(const core::Instance& instance) override {
    return prepare_with(instance);
  }
  rt::StepRoads roads() const override {
    rt::StepRoads roads;
    roads.shorten = [root = root](std::string message) { return rt::resolve_work_paths(root, {}, message); };
    return roads;
  }
  boost::asio::awaitable<rt::StepReport> work(rt::StepTask task) override {
    return work_with ? work_with(std::move(task)) : rt::RunSteps::work(std::move(task));
  }
  boost::asio::awaitable<bool> close() override { return rt::close_each(closers); }
  boost::asio::awaitable<void> stand_in_exited() override {
    return stand_in_exit ? stand_in_exit() : rt::RunSteps::stand_in_exited();
  }

  rt::StepPreparer prepare_with = prepare_select;
  rt::StepWork work_with;  // the step's dispatch when empty
  std::vector<rt::RunCloser> closers;
  std::function<boost::asio::awaitable<void>()> stand_in_exit;  // never when empty
  std::filesystem::path root;
};

// A rig's process: its lines kept in the rig's streams, signals that never come, no local control and
// the run folder's own log, unless a case says otherwise.
class RigEnvironment final : public rt::RunEnvironment {
 public:
  RigEnvironment(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  std::expected<std::shared_ptr<rt::EventLog>, std::error_code> open_log(const std::filesystem::path& path,
                                                                         std::string_view invocation,
                                                                         std::string_view plan) override {
    return log_opener ? log_opener(path, invocation, plan) : rt::RunEnvironment::open_log(path, invocation, plan);
  }
  std::ostream& out() override { return out_; }
  std::ostream& err() override { return err_; }
  std::shared_ptr<rt::InterruptSource> interrupts(const boost::asio::any_io_executor&) override { return interrupt; }
  rt::CancelSource cancel_source() const override { return rt::signal_cancel_source(cancel_variable); }
  void arm() override {
    if (on_arm) on_arm();
  }
  std::unique_ptr<rt::RunControlOwner> start_control(const std::filesystem::path& folder, std::string_view plan,
                                                     std::string_view invocation,
                                                     std::shared_ptr<rt::RunAdmission> admission) override {
    if (!control_base) return nullptr;
    return rt::start_local_control(folder, plan, invocation, std::move(admission), *control_base);
  }

  std::function<std::expected<std::shared_ptr<rt::EventLog>, std::error_code>(
      const std::filesystem::path&, std::string_view, std::string_view)>
      log_opener;  // the run folder's file when empty
  std::shared_ptr<rt::InterruptSource> interrupt = std::make_shared<NoInterrupt>();
  const char* cancel_variable = nullptr;  // VELTO_ZU_CANCEL_SOURCE as the case sets it
  std::function<void()> on_arm;
  std::optional<std::filesystem::path> control_base;  // the local control's base; none without one

 private:
  std::ostream& out_;
  std::ostream& err_;
};

class DriveRig {
 public:
  DriveRig()
      : locks_({std::chrono::seconds(30), std::chrono::milliseconds(20)}, [](std::string_view) {}),
        store_(std::make_shared<rt::Store>(dir_ / "cache", locks_, work_)),
        runtime_(rt::testing::start_runtime(2)) {
    auto engine = std::make_shared<rt::CallEngine>();
    engine->store = store_;
    services.runtime = runtime_->executor();
    services.calls = engine;
    run_steps->root = dir_.path();
    services.steps = run_steps;
    services.environment = environment;
    request.folder = dir_ / "runs" / "r1";
    request.display = "runs/r1";
    request.store_root = dir_ / "cache";
  }
  ~DriveRig() { runtime_->shutdown(); }

  std::vector<StepDef> steps;
  std::string identity_salt;  // changes every instance's identity, as an edited input file would
  std::ostringstream out;
  std::ostringstream err;
  std::shared_ptr<RigSteps> run_steps = std::make_shared<RigSteps>();
  std::shared_ptr<RigEnvironment> environment = std::make_shared<RigEnvironment>(out, err);
  rt::RunDriverServices services;
  rt::RunRequest request;

  static std::expected<std::shared_ptr<const rt::InstanceContext>, std::string> prepare(const core::Instance& instance) {
    return prepare_select(instance);
  }
  core::Result<core::ExpandedGraph> expand(const core::KnownResults& results) const {
    return expand_select_chain(steps, identity_salt, results);
  }

  rt::RunWorkflow workflow() const {
    rt::RunWorkflow w;
    w.id = "wf";
    w.expand = [this](const core::KnownResults& results) { return expand(results); };
    w.write_plan = [](const std::string& digest, const rt::PlanSink& sink) {
      core::JsonObject plan;
      plan.insert_or_assign("kind", "zu-graph-v1");
      plan.insert_or_assign("plan", digest);
      std::string text = core::pretty_json(core::JsonValue(std::move(plan)));
      sink(text);
    };
    return w;
  }

  rt::RunStartResult drive(std::string digest = std::string(64, 'd')) {
    rt::RunWorkflow w = workflow();
    core::KnownResults none;
    auto plan = expand(none);
    EXPECT_TRUE(plan.has_value());
    return drive_checked(services, *plan, digest, w, request);
  }

  std::vector<core::JsonObject> events() const {
    std::ifstream in(request.folder / "events.jsonl");
    std::vector<core::JsonObject> records;
    for (std::string line; std::getline(in, line);) {
      auto parsed = core::parse_json(line);
      EXPECT_TRUE(parsed && parsed->is_object()) << line;
      if (parsed && parsed->is_object()) records.push_back(parsed->as_object());
    }
    return records;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.at("event").as_text());
    return out;
  }
  std::vector<core::JsonObject> of_kind(std::string_view kind) const {
    std::vector<core::JsonObject> out;
    for (const auto& e : events())
      if (e.at("event").as_text() == kind) out.push_back(e);
    return out;
  }

  const rt::Store& store() const { return *store_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  ScratchFolder dir_;
  rt::CacheLockTable locks_;
  rt::WorkLockTable work_;
  std::shared_ptr<rt::Store> store_;
  std::unique_ptr<rt::Runtime> runtime_;
};

}  // namespace zu::testing
