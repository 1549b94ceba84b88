// The viewer's HTTP shell serving the embedded script (about 150 KB) and a small JSON answer, against
// `python3 -m http.server` serving the same bytes from a folder: one connection per request, and
// requests kept alive on one connection. The client is the same blocking loopback client for both.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/util/spawn.hpp"
#include "viewer/http/guard.hpp"
#include "viewer/http/server.hpp"
#include "viewer/web/asset_table.hpp"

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

// python3 -m http.server over a folder holding the same script, speaking HTTP/1.1.
class Python {
 public:
  Python() {
    dir_ = std::filesystem::temp_directory_path() / ("zu-bench-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "assets");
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

template <typename Server>
void KeepAlive(benchmark::State& state, const char* path) {
  auto& s = server<Server>();
  if constexpr (std::is_same_v<Server, Python>) {
    if (!s.ready()) return state.SkipWithError("python3 -m http.server did not start");
  }
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + s.authority() + "\r\n\r\n";
  int fd = connect_to(s.port());
  std::string buffer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!exchange(fd, request, buffer, false)) return state.SkipWithError("exchange failed");
    bytes += buffer.size();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <typename Server>
void PerConnection(benchmark::State& state, const char* path) {
  auto& s = server<Server>();
  if constexpr (std::is_same_v<Server, Python>) {
    if (!s.ready()) return state.SkipWithError("python3 -m http.server did not start");
  }
  std::string request =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + s.authority() + "\r\nConnection: close\r\n\r\n";
  std::string buffer;
  for (auto _ : state) {
    int fd = connect_to(s.port());
    bool ok = fd >= 0 && exchange(fd, request, buffer, true);
    if (fd >= 0) ::close(fd);
    if (!ok) return state.SkipWithError("exchange failed");
  }
  state.SetItemsProcessed(state.iterations());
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

}  // namespace

BENCHMARK_MAIN();
