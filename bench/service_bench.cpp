// The service probe against a live project service in this process, beside a bare loopback exchange
// of the same request bytes with the same service: what the lock test, the descriptor read and the
// checks add to one HTTP round trip. Then the program as whole processes: `status` of a stopped
// project beside a cold `--version`, and `stop` of a background service with and without a client
// idling on a keep-alive connection. And the project index at the size of a used project: the catalog
// of 300 runs of 200 steps, listed afresh and answered by the live service when nothing changed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <sys/wait.h>

#include <fstream>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "synthetic_run.hpp"
#include "viewer/http/listener.hpp"
#include "viewer/service/catalog.hpp"
#include "viewer/service/local_project.hpp"
#include "viewer/service/project_service.hpp"
#include "viewer/service/service_body_ops.hpp"
#include "viewer/service/service_client.hpp"
#include "core/util/spawn.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu::viewer;

struct LiveService {
  LocalProject project;
  zu::core::JsonValue descriptor;
  std::string request;
  std::uint16_t port = 0;
};
LiveService* live = nullptr;

void BM_ProbeService(benchmark::State& state) {
  for (auto _ : state) {
    zu::core::JsonValue status = probe_service(live->project);
    if (status.find("state")->as_text() != "running") state.SkipWithError("the service is not running");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_ProbeService)->UseRealTime();

// Connect, send the request, read to the end; the answer's first bytes, empty when nothing connected.
std::string exchange(const std::string& request) {
  char buffer[4096];
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(live->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    if (head.empty()) head.assign(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return head;
}

// The same bytes as the probe sends: the floor under any probe.
void BM_BareLoopbackExchange(benchmark::State& state) {
  for (auto _ : state)
    if (exchange(live->request).empty()) state.SkipWithError("connect");
}
BENCHMARK(BM_BareLoopbackExchange)->UseRealTime();

// The project's catalog holds kCatalogRuns finished runs of kCatalogSteps steps each.
constexpr std::size_t kCatalogRuns = 300;
constexpr std::int64_t kCatalogSteps = 200;

// A listing with nothing learnt before: every plan and every log read, as the first answer of a service.
void BM_CatalogFirstListing(benchmark::State& state) {
  for (auto _ : state) {
    auto entries = list_service_catalog(live->project);
    if (!entries || entries->size() != kCatalogRuns || entries->front().state != "succeeded") {
      state.SkipWithError("the catalog does not list the finished runs");
      break;
    }
    benchmark::DoNotOptimize(zu::core::compact_json(service_index_value(live->project, *entries)));
  }
}
BENCHMARK(BM_CatalogFirstListing)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The live service's answer to the index page when nothing changed since its last one. The page asks
// every 2 s, so the CPU of one answer (all of this process's threads, the client's too) over 2 s is
// the share of a core one open page keeps busy.
void BM_CatalogAnswerUnchanged(benchmark::State& state) {
  const std::string request = "GET /api/catalog HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(live->port) +
                              "\r\nConnection: close\r\n\r\n";
  if (!exchange(request).starts_with("HTTP/1.1 200")) state.SkipWithError("the catalog is not served");
  const double before = process_cpu_seconds();
  for (auto _ : state)
    if (!exchange(request).starts_with("HTTP/1.1 200")) state.SkipWithError("the catalog is not served");
  const double cpu = (process_cpu_seconds() - before) / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = cpu * 1e3;
  state.counters["core_pct_at_2s"] = cpu / 2.0 * 100.0;
}
BENCHMARK(BM_CatalogAnswerUnchanged)->UseRealTime()->Unit(benchmark::kMillisecond);

// The program run to its end with its output on the null device; its exit status.
int run_program(const std::vector<std::string>& args, const fs::path& cwd) {
  zu::core::SpawnRequest request;
  request.argv = {ZU_CLI_BINARY};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.cwd = cwd.string();
  request.stdin_mode = zu::core::StdioMode::Null;
  request.stdout_mode = zu::core::StdioMode::Null;
  request.stderr_mode = zu::core::StdioMode::Null;
  request.register_group = false;
  auto child = zu::core::spawn_child(request);
  if (!child) return -1;
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A project of its own with a ve.veve, removed afterwards.
struct ProcessProject {
  fs::path root;
  ProcessProject() {
    char pattern[] = "/tmp/zu-service-bench-process-XXXXXX";
    root = ::mkdtemp(pattern);
    std::ofstream(root / "ve.veve") << "zu: project/v1\n";
  }
  ~ProcessProject() { fs::remove_all(root); }
};

void BM_ColdVersion(benchmark::State& state) {
  ProcessProject project;
  for (auto _ : state)
    if (run_program({"--version"}, project.root) != 0) state.SkipWithError("--version failed");
}
BENCHMARK(BM_ColdVersion)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatusOfAStoppedProject(benchmark::State& state) {
  ProcessProject project;
  run_program({"status"}, project.root);  // the state folder made once, as any first verb makes it
  for (auto _ : state)
    if (run_program({"status"}, project.root) != 1) state.SkipWithError("status did not say stopped");
}
BENCHMARK(BM_StatusOfAStoppedProject)->UseRealTime()->Unit(benchmark::kMillisecond);

// One idle HTTP/1.1 connection that has had one answer and asked for more.
int idle_keep_alive_client(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const std::string request = "GET /api/catalog HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  ::recv(fd, buffer, sizeof buffer, 0);  // the answer's first bytes; the connection stays open
  return fd;
}

// Start (not timed), then the `stop` verb until the service's process has released its lock.
void stop_bench(benchmark::State& state, bool keep_alive) {
  ProcessProject project;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint16_t port = [] {
      auto listener = LoopbackListener::bind(0);
      return listener ? listener->port() : std::uint16_t{0};
    }();
    if (run_program({"start", "--background", "--port", std::to_string(port)}, project.root) != 0) {
      state.SkipWithError("start failed");
      break;
    }
    int client = keep_alive ? idle_keep_alive_client(port) : -1;
    state.ResumeTiming();
    if (run_program({"stop"}, project.root) != 0) state.SkipWithError("stop failed");
    state.PauseTiming();
    if (client >= 0) ::close(client);
    state.ResumeTiming();
  }
}
void BM_StopWithoutAClient(benchmark::State& state) { stop_bench(state, false); }
void BM_StopWithAnIdleKeepAliveClient(benchmark::State& state) { stop_bench(state, true); }
BENCHMARK(BM_StopWithoutAClient)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StopWithAnIdleKeepAliveClient)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  char scratch[] = "/tmp/zu-service-bench-XXXXXX";
  if (!::mkdtemp(scratch)) return 1;
  auto project = write_local_project(scratch, "runs");
  if (!project) return 1;
  for (std::size_t i = 0; i < kCatalogRuns; ++i)
    zu::bench::write_step_run(project->runs_dir / "bench" / ("2026-01-01-" + std::to_string(i + 1)),
                              kCatalogSteps, false);
  // Registered once, as a service of a used project finds them.
  if (!list_service_catalog(*project)) return 1;
  auto lock = open_service_state_file(project->service_dir / kLockFile, false);
  if (!lock || ::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return 1;

  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });

  // A free port, closed again for the service to bind.
  const std::uint16_t port = [] {
    auto listener = LoopbackListener::bind(0);
    return listener ? listener->port() : std::uint16_t{0};
  }();
  ServiceBodyOps ops = service_body_ops([](std::string_view) {});
  ops.print_state = [](const zu::core::JsonValue&, bool, std::string_view) -> zu::core::Result<void> { return {}; };
  ServiceInputs inputs{*project, port, *new_control_token(), *new_control_token(), *new_control_token(), false, false};
  auto body = std::async(std::launch::async, [&] { return run_project_service(context.get_executor(), inputs, ops, {}); });

  LiveService service{*project, {}, {}, port};
  for (int i = 0; i < 500; ++i) {
    if (probe_service(service.project).find("state")->as_text() == "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto descriptor = read_service_state_file(project->service_dir / kDescriptorFile);
  if (!descriptor) return 1;
  service.descriptor = *descriptor;
  service.request = service_request_text("GET", "/api/service", port, inputs.token);
  live = &service;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  (void)service_request(service.descriptor, "POST", "/api/service/stop");
  auto ended = body.get();
  work.reset();
  for (auto& t : threads) t.join();
  fs::remove_all(scratch);
  return ended ? 0 : 1;
}
