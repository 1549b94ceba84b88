#pragma once
// A real store, event log and runtime in a scratch folder, on which step tasks run: call services of
// one invocation, instance contexts of built-in types, and fakes of the node-host and paid-call roads
// that answer from a script and record what they were asked.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <tuple>
#include <string>
#include <vector>

#include "../async/test_support.hpp"
#include "../calls/call_setup.hpp"
#include "core/builtins/catalog.hpp"
#include "core/json/json.hpp"
#include "runtime/budget/budget_ledger.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/call_event_log.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/executor/step_dispatch.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/work_lock.hpp"

namespace zu::testing {

namespace rt = zu::runtime;

// The host road answering each attempt with the next scripted result (the last one repeats).
class ScriptedHostRunner final : public rt::StepHostRunner {
 public:
  std::vector<rt::AttemptResult> script;
  std::vector<std::string> run_ids;
  std::vector<bool> folder_existed;
  boost::asio::awaitable<rt::AttemptResult> run_step_on_host(std::shared_ptr<const rt::CallServices>,
                                                             std::shared_ptr<const rt::InstanceContext>,
                                                             std::string run_id, std::filesystem::path work,
                                                             rt::StopSignal) override {
    std::size_t n = run_ids.size();
    run_ids.push_back(run_id);
    folder_existed.push_back(std::filesystem::is_directory(work) && work.filename() == run_id);
    co_return script.at(std::min(n, script.size() - 1));
  }
};

// The paid call: an answer from a script (its files stored in the real store beforehand), or a
// failure; it records each request and may wait for its step's stop or throw.
class ScriptedCaller final : public rt::CapabilityCaller {
 public:
  rt::CallOutcome answer = rt::CapabilityCallResult{};
  core::Usd charge{0};
  bool charge_step = false;
  bool wait_for_stop = false;
  bool throw_instead = false;
  std::atomic<int> calls{0};
  std::atomic<bool> saw_stop{false};
  std::mutex m;
  std::vector<std::string> requests;  // canonical JSON
  std::vector<std::string> capabilities;
  std::vector<std::uint32_t> bounds;  // the declared bound of the called capability
  boost::asio::awaitable<rt::CallOutcome> call(core::JsonValue request, std::shared_ptr<const rt::CallServices>,
                                               std::shared_ptr<const rt::StepCallContext> context,
                                               std::shared_ptr<rt::StepCallTally> tally,
                                               std::shared_ptr<rt::RunFileTable>, std::string capability) override {
    ++calls;
    {
      std::lock_guard lock(m);
      requests.push_back(core::canonical_json(request));
      auto bound = context->declared_calls.find(capability);
      bounds.push_back(bound == context->declared_calls.end() ? 0 : bound->second);
      capabilities.push_back(std::move(capability));
    }
    if (throw_instead) throw std::runtime_error("adapter blew up");
    if (wait_for_stop) {
      co_await rt::wait_stopped(*context->stop);
      saw_stop = true;
      co_return std::unexpected(rt::CallFailure::stopped());
    }
    if (charge_step) rt::add_step_charge(*tally, charge);
    co_return answer;
  }
};

class StepRig {
 public:
  explicit StepRig(std::size_t threads = 2)
      : locks_({std::chrono::seconds(30), std::chrono::milliseconds(20)}, [](std::string_view) {}),
        store_(std::make_shared<rt::Store>(dir_.path() / "cache", locks_, work_)),
        runtime_(rt::testing::start_runtime(threads)) {
    std::filesystem::create_directories(dir_.path() / "run");
    auto log = rt::open_event_log(dir_.path() / "run" / "events.jsonl", kInvocation, "plan");
    EXPECT_TRUE(log.has_value());
    log_ = *log;
    auto events = rt::call_event_log(log_);
    auto engine = std::make_shared<rt::CallEngine>();
    engine->store = store_;
    services_ = rt::new_call_services(engine, rt::new_budget_ledger(false, core::Usd{0}, events), events,
                                      kInvocation, stop_, std::make_shared<rt::SteadyCallClock>());
  }
  ~StepRig() { runtime_->shutdown(); }

  static constexpr const char* kInvocation = "0123456789abcdef";

  const rt::Store& store() const { return *store_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::shared_ptr<rt::CallServices>& services() { return services_; }
  rt::StopSignal& stop() { return stop_; }
  boost::asio::any_io_executor executor() { return runtime_->executor(); }

  // A context of the catalog type `name`@1 with the body the catalog gives it.
  static rt::InstanceContext context(const std::string& name, std::string id = "s#1") {
    const core::BuiltinType* type = core::find_builtin_type(name, 1);
    EXPECT_NE(type, nullptr) << name;
    rt::InstanceContext c;
    c.id = id;
    c.path = id.substr(0, id.find('#'));
    c.step = c.path;
    c.take = {1};
    c.uses = "zu/" + name + "@1";
    c.type_identity = c.uses;
    c.node_type = std::make_shared<core::NodeSpec>(type->spec);
    core::NodeType resolved;
    resolved.origin = core::BuiltinOrigin{name, 1};
    resolved.body = type->body;
    resolved.spec = c.node_type;
    c.body = *rt::choose_step_body(resolved, c.uses);
    return c;
  }

  // A paid call's answer whose files are stored bytes, by output name with their kinds.
  rt::CapabilityCallResult answer(std::vector<std::tuple<std::string, std::string, std::string>> files,
                                  core::JsonValue data = core::JsonValue(nullptr)) {
    rt::CapabilityCallResult r;
    r.key = std::string(64, 'c');
    for (auto& [name, kind, bytes] : files) r.files.insert({name, stored_file(bytes, name, kind)});
    r.data = std::move(data);
    return r;
  }

  // A stored file value.
  core::FileRef stored_file(std::string_view bytes, std::string name = "f.png", std::string kind = "image/png") {
    auto stored = rt::store_bytes(*store_, bytes);
    EXPECT_TRUE(stored.has_value());
    core::FileRef f;
    f.digest = stored->digest;
    f.size = stored->size;
    f.kind = std::move(kind);
    f.name = std::move(name);
    return f;
  }

  rt::StepTaskResult dispatch(const rt::InstanceContext& c, rt::StepRoads roads, rt::StepFilePlacer place = {}) {
    rt::StepTask task;
    task.services = services_;
    task.context = std::make_shared<const rt::InstanceContext>(c);
    task.started.id = c.id;
    task.started.path = c.path;
    task.started.step = c.step;
    task.started.take = c.take;
    task.started.declaration.uses = c.uses;
    task.run_stop = stop_;
    task.events = {log_, dir_.path() / "run"};
    task.place = std::move(place);
    task.roads = std::move(roads);
    return rt::testing::run_on(executor(), [t = std::move(task)]() mutable { return rt::dispatch_step(std::move(t)); });
  }

  // The events appended so far, each as its record.
  std::vector<core::JsonObject> events() const {
    std::ifstream in(dir_.path() / "run" / "events.jsonl");
    std::vector<core::JsonObject> out;
    for (std::string line; std::getline(in, line);) {
      auto parsed = core::parse_json(line);
      EXPECT_TRUE(parsed.has_value());
      if (parsed && parsed->is_object()) out.push_back(parsed->as_object());
    }
    return out;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.at("event").as_text());
    return out;
  }

 private:
  ScratchFolder dir_;
  rt::CacheLockTable locks_;
  rt::WorkLockTable work_;
  std::shared_ptr<rt::Store> store_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<rt::EventLog> log_;
  rt::StopSignal stop_;
  std::shared_ptr<rt::CallServices> services_;
};

}  // namespace zu::testing
