// The service probe against a live project service in this process, beside a bare loopback exchange
// of the same request bytes with the same service: what the lock test, the descriptor read and the
// checks add to one HTTP round trip.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "viewer/http/listener.hpp"
#include "viewer/service/local_project.hpp"
#include "viewer/service/project_service.hpp"
#include "viewer/service/service_body_ops.hpp"
#include "viewer/service/service_client.hpp"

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

// Connect, send the same bytes, read to the end: the floor under any probe.
void BM_BareLoopbackExchange(benchmark::State& state) {
  char buffer[4096];
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(live->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("connect");
    ::send(fd, live->request.data(), live->request.size(), MSG_NOSIGNAL);
    std::size_t total = 0;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BareLoopbackExchange)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char scratch[] = "/tmp/zu-service-bench-XXXXXX";
  if (!::mkdtemp(scratch)) return 1;
  auto project = write_local_project(scratch, "runs");
  if (!project) return 1;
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
  ops.print_state = [](const zu::core::JsonValue&, bool) -> zu::core::Result<void> { return {}; };
  ServiceInputs inputs{*project, port, *new_control_token(), *new_control_token(), false, false};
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
