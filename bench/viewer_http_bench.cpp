// The viewer over loopback, one connection per request and requests kept alive on one connection, with
// the same blocking client everywhere:
// - the HTTP shell serving the embedded script (about 150 KB) and a small JSON answer, against
//   `python3 -m http.server` serving the same bytes from a folder, and the small answer made on the
//   blocking pool (what the hand-off to it and back costs);
// - a run's own viewer answering /api/run, /api/snapshot and /api/events for finished runs of 100, 1,000
//   and 10,000 events holding 1 MiB or 100 MiB of step outputs, against the same read done in-process
//   (read, check every artifact's digest, write the compact JSON), and against python3 -m http.server
//   sending the answer's bytes as a file.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/util/spawn.hpp"
#include "viewer/document/run_document.hpp"
#include "viewer/http/guard.hpp"
#include "viewer/http/server.hpp"
#include "viewer/layout/layout_report.hpp"
#include "viewer/lib/api_routes.hpp"
#include "viewer/lib/run_observation.hpp"
#include "viewer/lib/run_viewer_handle.hpp"
#include "viewer/read/api_readers.hpp"
#include "viewer/read/artifacts.hpp"
#include "viewer/read/observation.hpp"
#include "viewer/read/open_run.hpp"
#include "viewer/web/asset_table.hpp"
#include "synthetic_run.hpp"

namespace {

using namespace zu;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads its answer; false on any failure.
bool exchange(int fd, const std::string& request, std::string& buffer, bool until_close) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buffer.clear();
  char chunk[65536];
  std::size_t head_end = std::string::npos, total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) return false;
    if (n == 0) return until_close && head_end != std::string::npos;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = buffer.find("\r\n\r\n")) != std::string::npos) {
      auto at = buffer.find("ontent-Length: ");
      if (at == std::string::npos) at = buffer.find("ontent-length: ");
      if (at == std::string::npos || at > head_end) return false;
      total = head_end + 4 + std::stoull(buffer.substr(at + 15));
    }
    if (!until_close && head_end != std::string::npos && buffer.size() >= total) return true;
  }
}

class Ours {
 public:
  Ours() {
    pool_ = std::move(*viewer::BlockingPool::start());
    auto listener = viewer::LoopbackListener::bind(0);
    port_ = listener->port();
    authority_ = listener->authority();
    viewer::Router router;
    router.get("/api/small", [](viewer::Request&, const viewer::RouteParams&) -> boost::asio::awaitable<viewer::Answer> {
      core::JsonObject o;
      o.emplace("kind", "zu-small-v1");
      o.emplace("ok", true);
      co_return viewer::json_no_store(core::JsonValue(std::move(o)));
    });
    router.get("/api/pooled", [this](viewer::Request&,
                                     const viewer::RouteParams&) -> boost::asio::awaitable<viewer::Answer> {
      auto task = [] { return viewer::json_text_no_store(R"({"kind":"zu-small-v1","ok":true})"); };
      auto out = co_await pool_->run(std::move(task));
      co_return out ? std::move(*out) : viewer::plain_answer(500, "the pool refused the task");
    });
    router.fallback([](viewer::Request& r, const viewer::RouteParams&) -> boost::asio::awaitable<viewer::Answer> {
      co_return viewer::get_asset(r);
    });
    router.layer(viewer::loopback_guard(authority_));
    server_ = std::move(*viewer::HttpServer::start(context_.get_executor(), std::move(*listener),
                                                   viewer::Router::share(std::move(router)), *pool_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Ours() {
    server_->cancel();
    server_->wait_for(std::chrono::seconds(5));
    pool_->stop();
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  const std::string& authority() const { return authority_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(context_);
  std::unique_ptr<viewer::BlockingPool> pool_;
  std::unique_ptr<viewer::HttpServer> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::string authority_;
};

// python3 -m http.server over a folder holding the same script (and, under `answers/`, the bytes of the
// API answers it is compared on), speaking HTTP/1.1.
class Python {
 public:
  Python() {
    dir_ = std::filesystem::temp_directory_path() / ("zu-bench-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "assets");
    std::filesystem::create_directories(dir_ / "answers");
    std::ofstream(dir_ / "assets" / "index-C0FZeUbY.js", std::ios::binary)
        << viewer::find_asset("assets/index-C0FZeUbY.js")->bytes;
    port_ = 20000 + static_cast<std::uint16_t>(::getpid() % 20000);
    core::SpawnRequest request;
    request.argv = {"/usr/bin/python3", "-m", "http.server", "--protocol", "HTTP/1.1", "--bind", "127.0.0.1",
                    std::to_string(port_)};
    request.cwd = dir_.string();
    request.stdout_mode = core::StdioMode::Null;
    request.stderr_mode = core::StdioMode::Null;
    auto child = core::spawn_process(request);
    if (child) pid_ = child->pid;
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      int fd = connect_to(port_);
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Python() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      (void)core::wait_child(pid_);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  // Puts `bytes` at /answers/<name> and returns that path.
  std::string put_answer(const std::string& name, std::string_view bytes) {
    std::ofstream(dir_ / "answers" / name, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return "/answers/" + name;
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

template <typename Server>
Server& server() {
  static Server s;
  return s;
}

// Requests kept alive on one connection; every answer must be a 200.
void keep_alive_at(benchmark::State& state, std::uint16_t port, const std::string& authority, const std::string& path) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  int fd = connect_to(port);
  std::string buffer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!exchange(fd, request, buffer, false) || !buffer.starts_with("HTTP/1.1 200"))
      return state.SkipWithError(("exchange failed: " + buffer.substr(0, 200)).c_str());
    bytes += buffer.size();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// A fresh connection per request, closed by the server after its answer.
void per_connection_at(benchmark::State& state, std::uint16_t port, const std::string& authority,
                       const std::string& path) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
  std::string buffer;
  for (auto _ : state) {
    int fd = connect_to(port);
    bool ok = fd >= 0 && exchange(fd, request, buffer, true) && buffer.starts_with("HTTP/1.1 200");
    if (fd >= 0) ::close(fd);
    if (!ok) return state.SkipWithError(("exchange failed: " + buffer.substr(0, 200)).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Server>
void KeepAlive(benchmark::State& state, const char* path) {
  auto& s = server<Server>();
  if constexpr (std::is_same_v<Server, Python>) {
    if (!s.ready()) return state.SkipWithError("python3 -m http.server did not start");
  }
  keep_alive_at(state, s.port(), s.authority(), path);
}

template <typename Server>
void PerConnection(benchmark::State& state, const char* path) {
  auto& s = server<Server>();
  if constexpr (std::is_same_v<Server, Python>) {
    if (!s.ready()) return state.SkipWithError("python3 -m http.server did not start");
  }
  per_connection_at(state, s.port(), s.authority(), path);
}

constexpr const char* kScript = "/assets/index-C0FZeUbY.js";

void Ours_KeepAlive(benchmark::State& s, const char* p) { KeepAlive<Ours>(s, p); }
void Python_KeepAlive(benchmark::State& s, const char* p) { KeepAlive<Python>(s, p); }
void Ours_PerConnection(benchmark::State& s, const char* p) { PerConnection<Ours>(s, p); }
void Python_PerConnection(benchmark::State& s, const char* p) { PerConnection<Python>(s, p); }

BENCHMARK_CAPTURE(Ours_KeepAlive, script, kScript)->UseRealTime();
BENCHMARK_CAPTURE(Python_KeepAlive, script, kScript)->UseRealTime();
BENCHMARK_CAPTURE(Ours_PerConnection, script, kScript)->UseRealTime();
BENCHMARK_CAPTURE(Python_PerConnection, script, kScript)->UseRealTime();
BENCHMARK_CAPTURE(Ours_KeepAlive, small_json, "/api/small")->UseRealTime();
BENCHMARK_CAPTURE(Ours_PerConnection, small_json, "/api/small")->UseRealTime();
BENCHMARK_CAPTURE(Ours_KeepAlive, pooled_json, "/api/pooled")->UseRealTime();


// ---- A run's own viewer over finished runs of several sizes.

namespace fs = std::filesystem;

using zu::bench::event_line;
using zu::bench::kPlanDigest;
using zu::bench::write_file;

// A finished run of `events` events (a start and a finish for each of its steps, and the run's own
// two) whose steps each placed one distinct picture, `mib` MiB in all. Made once per shape.
fs::path api_run(std::int64_t events, std::int64_t mib) {
  fs::path folder = fs::temp_directory_path() / ("zu-viewer-http-bench-" + std::to_string(events) + "-" + std::to_string(mib));
  if (fs::exists(folder / "events.jsonl")) return folder;
  fs::remove_all(folder);
  const std::int64_t steps = (events - 2) / 2;
  const std::size_t size = static_cast<std::size_t>((mib << 20) / steps);
  std::string instances, log = event_line("run_started", 0, R"("started_at":"2025-01-02T03:04:05.000Z")");
  std::uint64_t at = 1, seed = 0x9e3779b97f4a7c15ULL;
  std::string bytes(size, '\0');
  for (std::int64_t s = 0; s < steps; ++s) {
    const std::string path = std::string("s").append(std::to_string(s));
    if (s > 0) instances += ",";
    instances += zu::bench::image_instance(path, s);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      std::memcpy(bytes.data() + i, &seed, 8);
    }
    write_file(folder / "files" / path / "image.png", bytes);
    const std::string id = R"("id":")" + path + R"(")";
    log += event_line("node_started", at++, id + R"(,"path":")" + path + R"(")");
    log += event_line("node_finished", at++,
                      id + R"(,"path":")" + path + R"(","outputs":{"image":{"file":{"digest":")" +
                          core::sha256_hex(bytes) + R"(","kind":"image/png","name":"image.png","size":)" +
                          std::to_string(size) + "}}}");
  }
  log += event_line("run_finished", at, R"("ok":true,"charged_usd":0)");
  write_file(folder / "plan.json",
              R"({"estimate":{"ceiling_usd":null,"high_usd":1,"low_usd":0.5},"instances":[)" + instances +
                  R"(],"kind":"zu-graph-v1","pending":[],"plan":")" + kPlanDigest + R"(","problems":[],"scopes":[],)"
                  R"("types":{"zu/image.generate@1":{"identity":"zu/image.generate@1.1","ports":{"inputs":)"
                  R"({"references":"image[]?"},"outputs":{"image":"image/png"},"params":{"background":{"default":)"
                  R"("auto","enum":["opaque","transparent","auto"]},"prompt":{"type":"string","x-zu-template":true},)"
                  R"("size":{"type":"string","x-zu-optional":true},"vars":{"default":{},"type":"object"}}}}},)"
                  R"("workflow":{"file":"workflows/bench.yaml","id":"bench","title":"Bench"}})");
  write_file(folder / "events.jsonl", log);
  return folder;
}

// The three reads as the routes make them, in-process: the answer's body text, or empty on a failure.
// The answer's body as the routes' own blocking reads make it, with the observation (and its plan
// memo) a run's viewer has.
std::string read_in_process(const fs::path& folder, int route) {
  static const viewer::RunObservation observation = viewer::run_folder_observation();
  viewer::Answer answer = route == 0   ? viewer::read_run_document_answer(folder, "", observation.plans.get())
                          : route == 1 ? viewer::read_snapshot_answer(folder, "", observation.snapshot)
                                       : viewer::read_events_answer(folder, std::nullopt, 256, observation.observe);
  if (answer.status != 200) return {};
  return std::get<std::string>(std::move(answer.body));
}

constexpr const char* kRoutes[] = {"/api/run", "/api/snapshot", "/api/events"};

// One run's own viewer per run shape, on a runtime of two threads, for the whole benchmark.
class RunViewers {
 public:
  RunViewers() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~RunViewers() {
    handles_.clear();
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  const viewer::RunViewerHandle* at(const fs::path& folder) {
    auto found = handles_.find(folder.string());
    if (found != handles_.end()) return &found->second;
    auto handle = viewer::run_invocation_viewer(context_.get_executor(), folder, 0, viewer::run_folder_observation());
    if (!handle) return nullptr;
    return &handles_.emplace(folder.string(), std::move(*handle)).first->second;
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(context_);
  std::vector<std::thread> threads_;
  std::map<std::string, viewer::RunViewerHandle> handles_;
};

// "http://127.0.0.1:PORT/" into its port and authority.
std::pair<std::uint16_t, std::string> split_url(const std::string& url) {
  std::string authority = url.substr(7, url.size() - 8);
  return {static_cast<std::uint16_t>(std::stoi(authority.substr(authority.find(':') + 1))), authority};
}

// range(0): events, range(1): MiB of artifacts, range(2): the route.
void Api_InProcess(benchmark::State& state) {
  fs::path folder = api_run(state.range(0), state.range(1));
  std::size_t bytes = 0;
  read_in_process(folder, static_cast<int>(state.range(2)));  // the plan memo filled, as in a viewer that has served
  for (auto _ : state) {
    std::string body = read_in_process(folder, static_cast<int>(state.range(2)));
    if (body.empty()) return state.SkipWithError("the read failed");
    bytes += body.size();
  }
  state.SetLabel(kRoutes[state.range(2)]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <bool keep_alive>
void Api_Served(benchmark::State& state) {
  static RunViewers viewers;
  fs::path folder = api_run(state.range(0), state.range(1));
  const viewer::RunViewerHandle* handle = viewers.at(folder);
  if (!handle) return state.SkipWithError("the run's viewer did not start");
  auto [port, authority] = split_url(handle->url());
  state.SetLabel(kRoutes[state.range(2)]);
  {  // one answer first, as the in-process read has
    int fd = connect_to(port);
    std::string buffer;
    exchange(fd, std::string("GET ") + kRoutes[state.range(2)] + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", buffer,
             false);
    ::close(fd);
  }
  if (keep_alive) keep_alive_at(state, port, authority, kRoutes[state.range(2)]);
  else per_connection_at(state, port, authority, kRoutes[state.range(2)]);
}

// python3 -m http.server sending the same answer's bytes as a file.
template <bool keep_alive>
void Api_Python(benchmark::State& state) {
  auto& s = server<Python>();
  if (!s.ready()) return state.SkipWithError("python3 -m http.server did not start");
  fs::path folder = api_run(state.range(0), state.range(1));
  std::string body = read_in_process(folder, static_cast<int>(state.range(2)));
  std::string path = s.put_answer(folder.filename().string() + "-" + std::to_string(state.range(2)) + ".json", body);
  state.SetLabel(kRoutes[state.range(2)]);
  if (keep_alive) keep_alive_at(state, s.port(), s.authority(), path);
  else per_connection_at(state, s.port(), s.authority(), path);
}

void api_shapes(benchmark::internal::Benchmark* b) {
  for (std::int64_t route : {0, 1, 2})
    for (std::int64_t mib : {1, 100})
      for (std::int64_t events : {100, 1'000, 10'000}) b->Args({events, mib, route});
  b->ArgNames({"events", "mib", "route"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(Api_InProcess)->Apply(api_shapes);
BENCHMARK_TEMPLATE(Api_Served, false)->Apply(api_shapes);
BENCHMARK_TEMPLATE(Api_Served, true)->Apply(api_shapes);
BENCHMARK_TEMPLATE(Api_Python, true)->Apply(api_shapes);
}  // namespace

BENCHMARK_MAIN();
