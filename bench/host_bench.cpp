// Node hosts: a cold start to "ready" (initialize answered), without and with the interpreter's first
// probe, beside `python -c pass`; and the warm per-step overhead of a project node (lease, run, accept,
// release) on the project's own velto.zu.host and on a C++ peer that answers at once (the engine's
// share), beside a bare round trip through a pipe to cat. Steps are counted 10 and 1,000 to a batch,
// so the per-step figure shows whether it stays flat.
//
// Started with "-P" (as the engine starts a host), this binary is that C++ peer.

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/util/spawn.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/host/frame.hpp"
#include "runtime/host/host_message.hpp"
#include "runtime/host/step_on_host.hpp"

namespace {

using namespace zu::runtime;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using zu::core::JsonValue;

// ZU_BENCH_VENV has to be defined by the build as a quoted string, since it is joined to
// "/bin/python" as adjacent literals.
constexpr const char* kVenvPython = ZU_BENCH_VENV "/bin/python";

// The C++ peer: initialize, run, shutdown and exit answered at once on standard input and output.
int serve_as_peer() {
  // Lives outside the read loop, so a frame split over two reads can be completed by the second.
  FrameDecoder decoder;
  char buffer[8192];
  std::string out;
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) return 0;
    std::string_view in(buffer, static_cast<std::size_t>(n));
    out.clear();
    for (;;) {
      FrameStep step = decoder.decode(in);
      auto* body = std::get_if<std::string>(&step);
      // No whole body to be had from these bytes: leave the inner loop, send the answers gathered
      // so far and read again.
      if (!body) break;
      HostMessage message = read_host_message(std::move(*body));
      auto* rpc = std::get_if<RpcMessage>(&message);
      if (!rpc) return 1;
      // Notifications carry no id and so get no answer; "exit" ends the process with status 0.
      if (auto* note = std::get_if<RpcNotification>(rpc)) {
        if (note->method == "exit") return 0;
        continue;
      }
      auto* request = std::get_if<RpcRequest>(rpc);
      if (!request) continue;
      // A request other than initialize or run, shutdown among them, is answered with this default
      // value, so no caller is left waiting for a reply.
      JsonValue result;
      if (request->method == "initialize")
        result = *zu::core::parse_json(R"({"protocol":"zu-node-protocol-v1","host":{"language":"c++","version":"1","sdk_version":""}})");
      else if (request->method == "run")
        result = *zu::core::parse_json(R"({"outputs":{}})");
      // Answers are gathered and written together once the bytes of this read are used up, which
      // saves a write per request when several arrive at once.
      out += frame_message(RpcResponse{request->id, std::move(result)});
    }
    // A pipe may take only part of the bytes, so the rest is offered again until nothing is left.
    for (std::string_view rest = out; !rest.empty();) {
      ssize_t w = ::write(1, rest.data(), rest.size());
      if (w <= 0) return 1;
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
  }
}

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

// Made on the first call, with the process id in its name to keep parallel runs apart. The noop
// node inside is the one the Python host runs, so its file and function names must match those in
// Services.
fs::path scratch() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("zu-host-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "project" / "nodes");
    std::ofstream(d / "project" / "nodes" / "noop.py") << "from velto import node, Result\n\n@node\ndef noop(ctx):\n    return Result({})\n";
    return d;
  }();
  return dir;
}

// Handed out by reference so that main can shut the runtime down at a moment of its choosing.
// After that reset the pointer stays empty, as the static is not built a second time.
std::unique_ptr<Runtime>& runtime() {
  static std::unique_ptr<Runtime> rt = std::move(*Runtime::start("zu-bench", 1));
  return rt;
}

// Runs a coroutine on the runtime and waits for its result; an exception thrown in it comes out of
// get(). The callable stays in this frame until then, which keeps the captures of a coroutine
// lambda alive while it is suspended. Call it from the benchmark's thread, not from the runtime's,
// which would be held up by the wait.
template <class F>
auto block(F make) {
  return asio::co_spawn(runtime()->executor(), make(), asio::use_future).get();
}

NodeHostSpec spec_for(const fs::path& python, bool probe) {
  NodeHostSpec spec;
  spec.python = python;
  spec.python_label = python.string();
  spec.project_folder = scratch() / "project";
  spec.probe = probe;
  return spec;
}

void BM_PythonPass(benchmark::State& state) {
  for (auto _ : state) {
    zu::core::SpawnRequest request;
    request.argv = {kVenvPython, "-c", "pass"};
    auto child = zu::core::spawn_child(request);
    int status;
    ::waitpid(child->pid, &status, 0);
  }
}
BENCHMARK(BM_PythonPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void cold_start(benchmark::State& state, bool probe) {
  int n = 0;
  for (auto _ : state) {
    fs::path python = kVenvPython;
    if (probe) {  // a path of its own, so its probe is a first one
      state.PauseTiming();
      python = scratch() / ("python-" + std::to_string(n++));
      // The script replaces itself with the real interpreter and passes all arguments on, so the
      // host runs the same Python; the time includes starting the shell.
      std::ofstream(python) << "#!/bin/sh\nexec '" << kVenvPython << "' \"$@\"\n";
      ::chmod(python.c_str(), 0755);
      state.ResumeTiming();
    }
    auto host = block([&] { return start_node_host(spec_for(python, probe), no_request_handler(), kHostGrace, std::nullopt, std::nullopt); });
    // The clock stops as soon as the host is ready, so discarding it is not part of the cold
    // start.
    state.PauseTiming();
    if (!host) state.SkipWithError(host.error().c_str());
    else {
      // A value captured by a lambda is const in its body and could not be moved from. Held
      // through a shared pointer, the host can be, and the coroutine's copy of the pointer keeps
      // it alive.
      auto shared = std::make_shared<NodeHost>(std::move(*host));
      block([shared]() -> asio::awaitable<std::optional<int>> { co_return co_await discard_host(std::move(*shared)); });
    }
    state.ResumeTiming();
  }
}
void BM_ColdStartToReady(benchmark::State& state) { cold_start(state, false); }
void BM_ColdStartWithFirstProbe(benchmark::State& state) { cold_start(state, true); }
BENCHMARK(BM_ColdStartToReady)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColdStartWithFirstProbe)->Unit(benchmark::kMillisecond)->UseRealTime();

// Step execution's least: a session that serves nothing, acceptance that accepts.
class Session final : public HostStepSession {
 public:
  asio::awaitable<HostRequestAnswer> handle_request(std::string, std::optional<JsonValue>) override {
    co_return JsonValue();
  }
  void handle_notification(std::string, std::optional<JsonValue>) override {}
  void cancel() override {}
  void close() override {}
  zu::core::JsonObject reported_facts() override { return {}; }
  std::vector<Mark> reported_marks() override { return {}; }
  std::optional<std::string> recorded_failure() override { return std::nullopt; }
};

// The step's outcome is a plain bool: accept gives true, and both failure paths give false after
// keeping their text in message, which warm_steps reports.
class Services final : public HostStepServices<bool> {
 public:
  std::expected<RunParams, std::string> hand_values_to_node() override {
    RunParams p;
    p.run_id = "bench";
    p.instance = RunInstance{"noop#1", "noop", "noop", std::nullopt, {1}};
    p.type = "noop";
    p.body = ModuleBody{"nodes/noop.py", "noop"};
    p.work_dir = scratch().string();
    return p;
  }
  std::shared_ptr<HostStepSession> open_session(const HostConnection&, StopSignal) override { return std::make_shared<Session>(); }
  std::expected<bool, AcceptRefusal> accept(RunResult, zu::core::JsonObject, std::vector<Mark>) override { return true; }
  std::string result_shape_problem(const JsonValue&, const zu::core::ReadError& e) override { return e.message; }
  bool failure(StepFailureInfo f) override {
    message = f.message;
    return false;
  }
  bool failure_from_error(RpcError e, zu::core::JsonObject, const StopSignal&) override {
    message = e.message;
    return false;
  }
  std::string message;
};

void warm_steps(benchmark::State& state, const fs::path& python) {
  auto pool = NodeHostPool::create(spec_for(python, false), 1);
  Services services;
  auto steps = static_cast<int>(state.range(0));
  // The whole batch runs in one coroutine, so the hop to the runtime's thread and back is paid
  // once per batch: a tenth of it falls on each step with 10 steps, a thousandth with 1,000.
  // Capturing by reference is fine here because block waits for the end.
  auto batch = [&] {
    return block([&]() -> asio::awaitable<bool> {
      for (int i = 0; i < steps; ++i) {
        // Named, not a temporary in the co_await: GCC 12 may destroy such a temporary twice.
        StepOnHostContext context{StopSignal(), std::nullopt, pool};
        if (!co_await run_step_on_host(services, context)) co_return false;
      }
      co_return true;
    });
  };
  if (!batch()) state.SkipWithError(services.message.c_str());  // the host started, untimed
  for (auto _ : state)
    if (!batch()) state.SkipWithError(services.message.c_str());
  state.SetItemsProcessed(state.iterations() * steps);
  block([pool]() -> asio::awaitable<bool> { co_return co_await pool->close(); });
}
void BM_WarmStepVelto(benchmark::State& state) { warm_steps(state, kVenvPython); }
// This binary stands in for the interpreter: started with "-P", it enters serve_as_peer instead of
// the benchmarks.
void BM_WarmStepEchoPeer(benchmark::State& state) { warm_steps(state, self_path()); }
BENCHMARK(BM_WarmStepVelto)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarmStepEchoPeer)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: a run-sized frame through cat and back.
void BM_BarePipeRoundTrip(benchmark::State& state) {
  zu::core::SpawnRequest request;
  request.argv = {"/bin/cat"};
  request.stdin_mode = zu::core::StdioMode::Pipe;
  request.stdout_mode = zu::core::StdioMode::Pipe;
  auto cat = zu::core::spawn_child(request);
  Services services;
  // The same parameters as in the warm steps, so the frame has the size of a real run request.
  auto params = run_params_to_value(*services.hand_values_to_node());
  std::string frame = frame_message(RpcRequest{std::int64_t{1}, "run", *params});
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    // The whole frame is written before anything is read back, so it has to fit in what the pipes
    // and cat can hold; with a much larger one both sides would block on writing.
    for (std::string_view rest = frame; !rest.empty();) rest.remove_prefix(static_cast<std::size_t>(::write(cat->stdin_fd.get(), rest.data(), rest.size())));
    for (std::size_t got = 0; got < back.size();) got += static_cast<std::size_t>(::read(cat->stdout_fd.get(), back.data() + got, back.size() - got));
  }
  state.SetItemsProcessed(state.iterations());
  // Closing its input lets cat see the end of file and exit; without this the waitpid below would
  // not return.
  cat->stdin_fd.reset();
  int status;
  ::waitpid(cat->pid, &status, 0);
}
BENCHMARK(BM_BarePipeRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Comes before the library is set up, because the peer's standard output carries protocol frames
  // and nothing else may be printed there.
  if (argc > 1 && std::string_view(argv[1]) == "-P") return serve_as_peer();
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The runtime goes before the scratch folder, so that no work is still running on it when the
  // files are removed.
  runtime().reset();
  fs::remove_all(scratch());
  return 0;
}
