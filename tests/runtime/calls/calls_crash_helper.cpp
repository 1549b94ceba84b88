// A run that makes one paid call and hangs inside the adapter until it is killed: the adapter holds
// `call`, `submit` or `collect` (the first argument after the folder) open for ever. It says
// "holding" on its standard output once the adapter holds the exchange. The store and the event log
// are the folder's, so the test that kills it resumes over what it left.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "calls/scripted_adapters.hpp"
#include "calls/test_event_log.hpp"
#include "call_setup.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/async/task.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/calls/dispatch.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/work_lock.hpp"

namespace zt = zu::testing;
using namespace zu;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: calls_crash_helper FOLDER call|submit|collect INVOCATION\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::string mode = argv[2];
  runtime::CacheLockTable locks({std::chrono::seconds(30), std::chrono::milliseconds(20)}, [](std::string_view) {});
  runtime::WorkLockTable work;
  auto store = std::make_shared<runtime::Store>(root / "cache", locks, work);
  auto registry = std::make_shared<zt::TestRegistry>();
  auto adapter = std::make_shared<zt::ScriptedCallAdapter>();
  auto jobs = std::make_shared<zt::ScriptedJobAdapter>();
  auto never = std::make_shared<zt::Latch>();
  adapter->script.otherwise(zt::answer_with(zt::usd(0.01)), never);
  const core::JsonValue handle(core::JsonObject{{"job", core::JsonValue("j-1")}});
  jobs->submits.otherwise(handle, mode == "submit" ? never : nullptr);
  if (mode == "collect") jobs->collects.otherwise(zt::answer_with(zt::usd(0.2)), never);
  registry->add("image.generate", "prov", runtime::RegistryEntry{adapter});
  registry->add("video.generate", "prov", runtime::RegistryEntry{jobs});

  auto engine = std::make_shared<runtime::CallEngine>();
  engine->store = store;
  engine->registry = registry;
  engine->live = true;
  auto log = std::make_shared<zt::TestEventLog>(root / "events.jsonl", argv[3]);
  auto ledger = runtime::new_budget_ledger(true, zt::usd(10), log);
  ledger->restore_budget_ledger(zt::read_event_lines(root / "events.jsonl"), {});
  auto services = runtime::new_call_services(engine, ledger, log, argv[3], runtime::StopSignal(),
                                             std::make_shared<runtime::SteadyCallClock>());
  auto rt = runtime::Runtime::start("zu-crash-worker", 2);
  if (!rt) return 3;
  const std::string capability = mode == "call" ? "image.generate" : "video.generate";
  auto routes = zt::standard_routes();
  std::shared_ptr<const runtime::StepCallContext> context = zt::step_context("crash#1", {capability}, routes);
  auto tally = std::make_shared<runtime::StepCallTally>();
  auto files = std::make_shared<runtime::RunFileTable>();
  auto request = zt::json(R"({"prompt": "held"})");
  auto task = runtime::spawn_task((*rt)->executor(), [=]() {
    return runtime::dispatch_capability_request(request, services, context, tally, files, capability);
  });
  zt::ExchangeCounter& held = mode == "call" ? adapter->exchanges : mode == "submit" ? jobs->submitted : jobs->collected;
  if (!held.wait_for_begun(1)) return 4;
  std::printf("holding\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
