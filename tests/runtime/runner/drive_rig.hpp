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
#include "runtime/runner/drive/run_driver.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/work_lock.hpp"

namespace zu::testing {

namespace rt = zu::runtime;

// The plan checked as the run verb checks it (with the services' live flag, no key missing, programs
// found on PATH), then driven; a refusal fails the case.
inline rt::RunStartResult drive_checked(rt::RunDriverServices& services, const core::ExpandedGraph& plan,
                                        std::optional<std::string> digest, rt::RunWorkflow& workflow,
                                        const rt::RunRequest& request) {
  auto checked = rt::check_run_preconditions(plan, services.calls->live, services.plan_billed, {}, nullptr);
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
    services.project_root = dir_.path();
    services.prepare = [](const core::Instance& instance) { return prepare(instance); };
    services.interrupts = std::make_shared<NoInterrupt>();
    services.out = &out;
    services.err = &err;
    request.folder = dir_ / "runs" / "r1";
    request.display = "runs/r1";
    request.store_root = dir_ / "cache";
  }
  ~DriveRig() { runtime_->shutdown(); }

  std::vector<StepDef> steps;
  std::string identity_salt;  // changes every instance's identity, as an edited input file would
  rt::RunDriverServices services;
  rt::RunRequest request;
  std::ostringstream out;
  std::ostringstream err;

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
