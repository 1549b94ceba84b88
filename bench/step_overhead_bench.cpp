// The engine's own cost per step, through `execute_step` and `dispatch_step` on a real store, event
// log and run folder: a capability step answered by a scripted caller (result record written, file
// placed), its stored hit, `zu/select`, and `zu/files.copy@1` on a warm project host. Steps are counted
// 1,000 and 10,000 to a batch, so the per-step figures (wall time, and the processor time of the whole
// process) show whether it stays flat. Yardsticks beside them: one atomic write of a record (write,
// fsync, rename) and a bare `run` round trip to the host.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/builtins/catalog.hpp"
#include "core/json/json.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/async/task.hpp"
#include "runtime/budget/budget_ledger.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/call_event_log.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/executor/capability_caller.hpp"
#include "runtime/executor/host_session.hpp"
#include "runtime/executor/hosted_step.hpp"
#include "runtime/executor/step_dispatch.hpp"
#include "runtime/folder/run_files.hpp"
#include "runtime/step_attempt/line_sink.hpp"
#include "runtime/store/atomic_file.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/records/result_record.hpp"
#include "runtime/store/work_lock.hpp"

namespace {

using namespace zu::runtime;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace core = zu::core;

// Sends prepared step contexts one at a time through Rig::dispatch, which wraps each in a task,
// runs it on the rig's runtime and blocks until it ends. The roads passed along decide what can
// answer a step: the scripted caller, a pool of Python hosts, or neither. A rig owns its folder,
// store, log and runtime, so benchmarks share no stored results. Setup and warming runs come
// before the clocks are read, and report() turns the totals into figures per step. The two
// yardsticks use a rig too, but go round dispatch.
constexpr const char* kVenvPython = ZU_BENCH_VENV "/bin/python";

// Starts f as a task on the executor and holds the calling thread until it has finished, which
// lets plain benchmark loops drive coroutines.
template <class F>
auto run_on(const asio::any_io_executor& executor, F f) {
  return block_on(executor, spawn_task(executor, std::move(f))).value();
}

// Answers a capability call without a network: it puts a few bytes in the store and returns a
// reference to them. It keeps only a reference to the store, so no call may come after the rig is
// gone.
class ScriptCaller final : public CapabilityCaller {
 public:
  explicit ScriptCaller(const Store& store) : store_(store) {}
  asio::awaitable<CallOutcome> call(core::JsonValue, std::shared_ptr<const CallServices>,
                                    std::shared_ptr<const StepCallContext>, std::shared_ptr<StepCallTally> tally,
                                    std::shared_ptr<RunFileTable>, std::string) override {
    // Each call answers new bytes, as a provider would.
    std::string bytes = "picture " + std::to_string(next_++);
    // The bytes must be in the store before the answer names them, because the rig's place
    // callback later finds the file by this digest.
    auto stored = store_bytes(store_, bytes);
    CapabilityCallResult answer;
    answer.key = core::sha256_hex(bytes);
    core::FileRef file;
    file.digest = stored->digest;
    file.size = stored->size;
    file.kind = "image/png";
    file.name = "image";
    answer.files.insert({"image", file});
    // Adds a charge to the step's tally, so the benchmark includes the accounting of a paid call.
    add_step_charge(*tally, core::Usd{1000});
    co_return answer;
  }

 private:
  const Store& store_;
  // Atomic, so that numbers stay distinct whichever runtime thread runs the call.
  std::atomic<std::uint64_t> next_{0};
};

// Discards the lines it is given, so printing does not count towards a step.
class QuietLines final : public LineSink {
 public:
  void write_line(std::string_view) override {}
};

// The bare round trip's session: the node sends nothing.
class QuietSession final : public HostStepSession {
 public:
  explicit QuietSession(StopSignal stop) : stop_(std::move(stop)) {}
  asio::awaitable<HostRequestAnswer> handle_request(std::string method, std::optional<core::JsonValue>) override {
    // -32601 is the JSON-RPC code for a method that was not found. A request from the node thus
    // gets a proper error instead of leaving it waiting.
    co_return std::unexpected(RpcError{-32601, "the engine serves no " + method + " here", std::nullopt});
  }
  void handle_notification(std::string, std::optional<core::JsonValue>) override {}
  void cancel() override { stop_.raise(); }
  void close() override {}
  core::JsonObject reported_facts() override { return {}; }
  std::vector<Mark> reported_marks() override { return {}; }
  std::optional<std::string> recorded_failure() override { return std::nullopt; }

 private:
  StopSignal stop_;
};

// Builds the context of a step from the built-in catalog. The name must exist there in version 1,
// since the lookup result is used unchecked. Inputs and, where wanted, a result identity are left
// to the caller.
InstanceContext catalog_context(const std::string& name, const std::string& id) {
  const core::BuiltinType* type = core::find_builtin_type(name, 1);
  InstanceContext c;
  c.id = id;
  // Cuts the take off the id: g12#1 gives the path g12. An id without # would be kept whole.
  c.path = id.substr(0, id.find('#'));
  c.step = c.path;
  c.take = {1};
  c.uses = "zu/" + name + "@1";
  c.type_identity = c.uses;
  // The context gets its own shared copy of the spec, and the resolved type below shares that same
  // copy.
  c.node_type = std::make_shared<core::NodeSpec>(type->spec);
  core::NodeType resolved;
  resolved.origin = core::BuiltinOrigin{name, 1};
  resolved.body = type->body;
  resolved.spec = c.node_type;
  c.body = *choose_step_body(resolved, c.uses);
  return c;
}

// A scratch project with its store, run folder, event log and call services.
class Rig {
 public:
  Rig()
      : dir_(make_dir()),
        locks_({std::chrono::seconds(30), std::chrono::milliseconds(20)}, [](std::string_view) {}),
        store_(std::make_shared<Store>(dir_ / "cache", locks_, work_)),
        runtime_(std::move(*Runtime::start("bench", 4))) {
    // The run folder has to exist first, because the event log is opened inside it; the services
    // then need the log's event adapter.
    fs::create_directories(dir_ / "run");
    log_ = *open_event_log(dir_ / "run" / "events.jsonl", "0123456789abcdef", "plan");
    auto events = call_event_log(log_);
    auto engine = std::make_shared<CallEngine>();
    engine->store = store_;
    services_ = new_call_services(engine, new_budget_ledger(false, core::Usd{0}, events), events, "0123456789abcdef",
                                  StopSignal(), std::make_shared<SteadyCallClock>());
  }
  // The order matters. Closing the pool is a coroutine that needs the runtime's executor, so it
  // comes before the shutdown, and the folder goes last, when neither is using it. Rigs that never
  // called warm_host have no pool to close.
  ~Rig() {
    if (pool_) run_on(executor(), [p = pool_]() { return p->close(); });
    runtime_->shutdown();
    std::error_code ec;
    // With an error code the removal cannot throw out of the destructor for a folder that will not
    // go away.
    fs::remove_all(dir_, ec);
  }
  // Static because it runs in the initialiser of the first member, before the rest of the rig
  // exists.
  static fs::path make_dir() {
    std::string pattern = (fs::temp_directory_path() / "zu-step-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }
  asio::any_io_executor executor() { return runtime_->executor(); }

  // Runs one step to its end and returns its result. The started fields repeat the context's own
  // id, path, step, take and uses, so the event describes the same step that is executed.
  StepTaskResult dispatch(const std::shared_ptr<const InstanceContext>& context, const StepRoads& roads) {
    StepTask task;
    task.services = services_;
    task.context = context;
    task.started.id = context->id;
    task.started.path = context->path;
    task.started.step = context->step;
    task.started.take = context->take;
    task.started.declaration.uses = context->uses;
    task.run_stop = services_->stop;
    task.events = {log_, dir_ / "run"};
    // Called to put a result file into the run folder: it looks up the stored file by digest and
    // places it under the path asked for. Capturing this is sound because dispatch does not return
    // before the task has ended.
    task.place = [this, store = store_](const PlacedFile& file) -> std::expected<void, std::string> {
      auto source = digest_path(*store, file.digest);
      auto placed = place_run_file(dir_ / "run", file.place, *source);
      if (!placed) return std::unexpected(placed.error().message);
      return {};
    };
    task.roads = roads;
    // The task is moved into the closure and out again when it runs, hence mutable; the closure is
    // good for one call only.
    return run_on(executor(), [t = std::move(task)]() mutable { return dispatch_step(std::move(t)); });
  }

  // Creates the host pool and a runner on top of it. The host itself is started by the first run,
  // so callers make one run before they start measuring. Call this once per rig: a second call
  // would replace pool_, and the destructor closes only the pool held there.
  std::shared_ptr<PoolHostRunner> warm_host() {
    ::signal(SIGPIPE, SIG_IGN);
    NodeHostSpec spec;
    spec.python = kVenvPython;
    spec.python_label = "python";
    spec.project_folder = dir_;
    pool_ = NodeHostPool::create(spec, 1, std::chrono::seconds(2));
    auto quiet = std::make_shared<QuietLines>();
    return std::make_shared<PoolHostRunner>(pool_, host_session_factory(dispatching_capability_caller(), quiet), quiet);
  }

  // Members are initialised in this order, whatever the constructor's list says. The store is
  // built from the folder and both lock tables, so those three have to stay above it.
  fs::path dir_;
  CacheLockTable locks_;
  WorkLockTable work_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<EventLog> log_;
  std::shared_ptr<CallServices> services_;
  // Null until warm_host has run.
  std::shared_ptr<NodeHostPool> pool_;
};

// Prepares n steps with the same prompt but different ids: g0#1, g1#1 and so on.
std::vector<std::shared_ptr<const InstanceContext>> capability_steps(std::int64_t n) {
  std::vector<std::shared_ptr<const InstanceContext>> out;
  for (std::int64_t i = 0; i < n; ++i) {
    InstanceContext c = catalog_context("image.generate", "g" + std::to_string(i) + "#1");
    c.with = {{"prompt", core::Value("a cat")}};
    // Distinct identities keep steps of one batch from finding each other's results. They depend
    // on i alone, so dispatching the same steps again on the same rig can find what the first pass
    // stored.
    c.result_identity = core::sha256_hex("identity " + std::to_string(i));
    out.push_back(std::make_shared<const InstanceContext>(std::move(c)));
  }
  return out;
}

// The processor time of every thread of the process. On a loaded machine the wall time per step mostly
// measures waits (fsync, a worker's wake-up), which grow with the load and not with the step count;
// the processor time per step is what shows whether the engine's own work stays flat.
double process_cpu_seconds() {
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  // User and system time together, so kernel work for files and sync calls is counted as well.
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void report(benchmark::State& state, std::int64_t steps, double cpu_seconds) {
  const double all = static_cast<double>(state.iterations() * steps);
  state.SetItemsProcessed(state.iterations() * steps);
  // The rate flag divides the step count by the elapsed time and the invert flag turns that round
  // into seconds per step: 1,000 steps in 0.5 s give 0.0005, which the console prints as 500u.
  state.counters["per_step_us"] = benchmark::Counter(all, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Already scaled to microseconds: 0.2 s of processor time over 1,000 steps gives 200.
  state.counters["cpu_per_step_us"] = cpu_seconds * 1e6 / all;
}

void BM_CapabilityMiss(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  double cpu_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new rig for each iteration means an empty store, without which a later batch would find
    // the results of the earlier one.
    auto rig = std::make_unique<Rig>();
    auto steps = capability_steps(n);
    StepRoads roads{nullptr, std::make_shared<ScriptCaller>(*rig->store_), {}};
    state.ResumeTiming();
    const double cpu = process_cpu_seconds();
    for (const auto& step : steps) benchmark::DoNotOptimize(rig->dispatch(step, roads));
    // Pausing the benchmark's timer does not stop the process clock, so processor time is summed
    // around the dispatch loop alone, leaving out setup and teardown.
    cpu_seconds += process_cpu_seconds() - cpu;
    state.PauseTiming();
    // Teardown happens while the timer is paused. The caller in roads still refers to the store
    // destroyed here, so nothing may be dispatched past this line.
    rig.reset();
    state.ResumeTiming();
  }
  report(state, n, cpu_seconds);
}

void BM_CapabilityHit(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  auto rig = std::make_unique<Rig>();
  auto steps = capability_steps(n);
  StepRoads roads{nullptr, std::make_shared<ScriptCaller>(*rig->store_), {}};
  // An unmeasured first pass fills the store. The timed loop then repeats the very same contexts,
  // and the processor clock is read only after this pass.
  for (const auto& step : steps) rig->dispatch(step, roads);
  const double cpu = process_cpu_seconds();
  for (auto _ : state)
    for (const auto& step : steps) benchmark::DoNotOptimize(rig->dispatch(step, roads));
  report(state, n, process_cpu_seconds() - cpu);
}

void BM_Select(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  auto rig = std::make_unique<Rig>();
  std::vector<std::shared_ptr<const InstanceContext>> steps;
  for (std::int64_t i = 0; i < n; ++i) {
    InstanceContext c = catalog_context("select", "s" + std::to_string(i) + "#1");
    // The list puts a null ahead of a usable value, so each step has more than one candidate to
    // look at.
    c.with = {{"first_of", core::Value(core::ValueList{core::Value(nullptr), core::Value("chosen")})}};
    steps.push_back(std::make_shared<const InstanceContext>(std::move(c)));
  }
  const double cpu = process_cpu_seconds();
  for (auto _ : state)
    for (const auto& step : steps) benchmark::DoNotOptimize(rig->dispatch(step, {}));
  report(state, n, process_cpu_seconds() - cpu);
}

void BM_FilesCopyWarmHost(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  auto rig = std::make_unique<Rig>();
  StepRoads roads{rig->warm_host(), nullptr, {}};
  // One stored file serves as the input of every step, so storing it is not part of the cost per
  // step.
  auto stored = store_bytes(*rig->store_, "payload");
  core::FileRef file;
  file.digest = stored->digest;
  file.size = stored->size;
  file.kind = "file";
  file.name = "in.bin";
  std::vector<std::shared_ptr<const InstanceContext>> steps;
  for (std::int64_t i = 0; i < n; ++i) {
    InstanceContext c = catalog_context("files.copy", "c" + std::to_string(i) + "#1");
    c.with = {{"file", core::Value(file)}};
    steps.push_back(std::make_shared<const InstanceContext>(std::move(c)));
  }
  rig->dispatch(steps.front(), roads);  // the host starts once, outside the measure
  const double cpu = process_cpu_seconds();
  for (auto _ : state)
    for (const auto& step : steps) benchmark::DoNotOptimize(rig->dispatch(step, roads));
  // The processor figure covers this process only. Work done inside the Python host shows up in
  // the wall time, as waiting.
  report(state, n, process_cpu_seconds() - cpu);
}

// Yardstick: one record written whole (a temporary file, fsync, rename).
void BM_AtomicRecordWrite(benchmark::State& state) {
  auto rig = std::make_unique<Rig>();
  std::string record = std::string(400, 'r');
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Names run from record-0 to record-63 and then start over, so from the 65th write on each
    // rename replaces an existing file and the folder stops growing.
    auto e = write_atomic(rig->dir_ / ("record-" + std::to_string(i++ % 64) + ".json"), record, false);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

// Yardstick: a bare `run` round trip to the warm host, without hand-over, acceptance or events.
void BM_BareRunRoundTrip(benchmark::State& state) {
  auto rig = std::make_unique<Rig>();
  // Called for its side effect: it sets pool_, which the runs below lease a host from. The
  // returned runner is not needed.
  rig->warm_host();
  auto stored = store_bytes(*rig->store_, "payload");
  FileRef ref{stored->digest, "file", stored->size, "in.bin", std::nullopt, digest_path(*rig->store_, stored->digest)->string(), {}};
  // Made once; all the runs use this same work folder, so creating it is not part of a round trip.
  fs::create_directories(rig->dir_ / "bare-work");
  auto once = [&] {
    // Built afresh on each call, because a run consumes its parameters. That small cost is
    // therefore inside the measured time.
    RunParams params;
    params.run_id = "bare";
    params.instance = RunInstance{"c#1", "c", "c", std::nullopt, {1}};
    params.type = "zu/files.copy@1";
    params.body = BuiltinBody{"zu/files.copy@1"};
    params.inputs.insert({"file", StagedInput(ref)});
    params.work_dir = (rig->dir_ / "bare-work").string();
    StepOnHostContext context{StopSignal(), std::nullopt, rig->pool_};
    // Hands the run a session that serves nothing, in place of the one the real step would open.
    OpenHostSession open = [](const HostConnection&, StopSignal stop) {
      return std::make_shared<QuietSession>(std::move(stop));
    };
    // The closure holds copies and moves them out when it runs, which is why it has to be mutable.
    return run_on(rig->executor(), [context, params, open]() mutable {
      return run_on_leased_host(std::move(context), std::move(params), std::move(open));
    });
  };
  // One unmeasured run starts the host.
  once();
  for (auto _ : state) benchmark::DoNotOptimize(once());
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// One iteration is already a batch of 1,000 or 10,000 steps, so the count is fixed at 1 and the
// library does not repeat it to gather time. Comparing the per-step counters of the two sizes
// shows any growth.
BENCHMARK(BM_CapabilityMiss)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CapabilityHit)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Select)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilesCopyWarmHost)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Single operations are short, so here the library chooses the number of iterations itself.
BENCHMARK(BM_AtomicRecordWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareRunRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
