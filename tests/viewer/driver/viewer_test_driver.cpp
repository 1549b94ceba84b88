// A test-only program that serves what the browser tests open until its standard input closes: a plan
// document, a run folder, or a project's service. It prints "url <address>" once serving.
//   viewer_test_driver plan FILE | run FOLDER | service ROOT

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/store/atomic_file.hpp"
#include "viewer/http/owner_gate.hpp"
#include "viewer/http/server.hpp"
#include "viewer/lib/run_observation.hpp"
#include "viewer/lib/run_viewer_handle.hpp"
#include "viewer/lib/start_viewer.hpp"
#include "viewer/lib/viewer_router.hpp"
#include "viewer/service/project_service.hpp"

namespace {

namespace asio = boost::asio;
using namespace zu;
using namespace zu::viewer;

// Blocks until read returns 0 at end of input, or fails. Bytes that do arrive are thrown away, so
// the parent stops the program by closing the pipe, not by sending a command.
void wait_for_stdin_to_close() {
  char buffer[256];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

// One plain request on a fresh loopback connection; the status code, or 0.
std::pair<int, std::string> request(std::uint16_t port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // The request must go out in a single send; a short send or a refused connection leaves the
  // answer empty, which is reported below as status 0. MSG_NOSIGNAL turns a closed peer into an
  // error instead of a SIGPIPE that would end the driver.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    char buffer[65536];
    // Reads until the peer closes, without looking at any content length, so the request text has
    // to ask for the connection to be closed.
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A status line such as "HTTP/1.1 200 OK" has nine characters before the code, so the three
  // digits sit at offsets 9 to 11 and anything under 12 bytes can't hold them.
  if (answer.size() < 12) return {0, ""};
  auto body = answer.find("\r\n\r\n");
  return {std::atoi(answer.substr(9, 3).c_str()), body == std::string::npos ? "" : answer.substr(body + 4)};
}

// The Connection: close header is what lets the receive loop in request come to an end. The port
// is repeated in Host, so it must be the one connected to.
std::string with_auth(std::uint16_t port, const std::string& method, const std::string& path, const std::string& token) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// Parses and validates the plan before any thread starts, so bad input returns 2 with nothing to
// unwind. After that the main thread only waits on standard input while a second thread runs the
// server's work.
int serve_plan(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto document = core::parse_json(text.str());
  if (!document) {
    std::cerr << "not JSON\n";
    return 2;
  }
  auto target = validate_plan_graph(std::move(*document));
  if (!target) {
    std::cerr << target.error().message << "\n";
    return 2;
  }
  auto pool = BlockingPool::start();
  if (!pool) return 2;
  auto bound = start_viewer(std::move(*target), 0, ViewerServices{pool->get(), run_folder_observation()});
  if (!bound) {
    std::cerr << bound.error().message << "\n";
    return 2;
  }
  asio::io_context context;
  // Without the guard, run() could return at once on the new thread, because nothing has been
  // queued yet.
  auto work = asio::make_work_guard(context);
  std::thread thread([&] { context.run(); });
  // Copied out first, because the listener and the router are moved from bound just below.
  std::string url = bound->url;
  auto server = HttpServer::start(context.get_executor(), std::move(bound->listener),
                                  Router::share(std::move(bound->router)), **pool);
  if (!server) return 2;
  // std::endl flushes, which matters when standard output is a pipe: the waiting parent would
  // otherwise not see the line.
  std::cout << "url " << url << std::endl;
  wait_for_stdin_to_close();
  (*server)->shutdown();
  // Open connections get two seconds to finish after the shutdown, then are cancelled; the second
  // wait gives the cancelled work up to 30 seconds to wind down.
  if (!(*server)->wait_for(std::chrono::seconds(2))) (*server)->cancel();
  (*server)->wait_for(std::chrono::seconds(30));
  // Order matters from here: the server goes while its context still runs, then the guard is
  // dropped so run() can return and the thread be joined, and the pool the server was given stops
  // last.
  server->reset();
  work.reset();
  thread.join();
  (*pool)->stop();
  return 0;
}

int serve_run(const std::string& folder) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::thread thread([&] { context.run(); });
  // The status outlives the inner block, whose end destroys the viewer while the context thread is
  // still running. Only then is the guard released and the thread joined, on the failure path as
  // well.
  int status = 0;
  {
    auto viewer = run_invocation_viewer(context.get_executor(), folder, 0, run_folder_observation());
    if (!viewer) {
      std::cerr << viewer.error().message << "\n";
      status = 2;
    } else {
      std::cout << "url " << viewer->url() << std::endl;
      wait_for_stdin_to_close();
      viewer->stop();
    }
  }
  work.reset();
  thread.join();
  return status;
}

// Runs the project service with file, probe and output operations supplied here. Closing standard
// input doesn't stop it directly: a helper thread turns that into an authorized stop request over
// loopback.
int serve_service(const std::string& root) {
  auto project = write_local_project(root, "runs");
  if (!project) {
    std::cerr << project.error().text() << "\n";
    return 2;
  }
  const std::string token(64, '7'), instance(64, '8'), page_secret(64, '9');
  std::uint16_t port = 0;
  {
    // A port the system chose, freed again for the service to bind.
    auto listener = LoopbackListener::bind(0);
    if (!listener) return 2;
    port = listener->port();
  }
  // These callbacks stand between the service and its surroundings. The writers turn a truthy
  // result from write_atomic into an error naming the file, and an empty result means success.
  ServiceBodyOps ops;
  ops.write_descriptor = [](const LocalProject& p, const ServiceDescriptor& d) -> core::Result<void> {
    if (auto e = runtime::write_atomic(p.service_dir / "instance.json", core::compact_json(service_descriptor_value(d)), false))
      return std::unexpected(core::io_error_with_path("instance.json", e));
    return {};
  };
  ops.write_settings = [](const LocalProject& p, std::uint16_t at) -> core::Result<void> {
    if (auto e = runtime::write_atomic(p.service_dir / "settings.json", "{\"port\":" + std::to_string(at) + "}", false))
      return std::unexpected(core::io_error_with_path("settings.json", e));
    return {};
  };
  ops.probe = [port, token](const LocalProject&) -> core::Result<core::JsonValue> {
    // A failed connection gives status 0 and an empty body, so it ends in the same Io error as a
    // refusal or an answer that isn't JSON.
    auto [status, body] = request(port, with_auth(port, "GET", "/api/service", token));
    auto doc = core::parse_json(body);
    if (status != 200 || !doc) return core::fail(core::ErrorClass::Io, "probe failed");
    return *doc;
  };
  // Prints the same "url" line as the other modes, but with the owner's address built from the
  // status and the secret, so the parent reads all three modes alike.
  ops.print_state = [](const core::JsonValue& status, bool, std::string_view secret) -> core::Result<void> {
    std::cout << "url " << owner_url(status.find("url")->as_text(), secret) << std::endl;
    return {};
  };
  ops.open_browser = [](std::string_view) {};
  ops.remove_descriptor = [](const LocalProject& p) {
    std::error_code ec;
    std::filesystem::remove(p.service_dir / "instance.json", ec);
  };

  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::thread thread([&] { context.run(); });
  // Needs its own thread because the main thread is taken up by run_project_service below. The
  // answer to the stop request is ignored.
  std::thread stopper([&] {
    wait_for_stdin_to_close();
    request(port, with_auth(port, "POST", "/api/service/stop", token));
  });
  auto result = run_project_service(context.get_executor(), ServiceInputs{*project, port, instance, token, page_secret, false, false},
                                    ops, run_folder_observation());
  if (!result) std::cerr << result.error().message << "\n";
  stopper.detach();  // waits on standard input, which the parent closes
  work.reset();
  thread.join();
  return result ? 0 : 2;
}

}  // namespace

// Exit status 2 covers wrong usage, an unknown mode and a failed start alike; the reason, where
// there is one, goes to standard error.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: viewer_test_driver plan FILE | run FOLDER | service ROOT\n";
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "plan") return serve_plan(argv[2]);
  if (mode == "run") return serve_run(argv[2]);
  if (mode == "service") return serve_service(argv[2]);
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
