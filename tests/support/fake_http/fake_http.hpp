#pragma once
// The C++ handle of the scripted fake HTTP server (fake_http.py beside this file): starts it as a
// child, scripts its paths with JSON lines and collects what it reports (connections, requests,
// CONNECT targets), each with a generous time-out so no test hangs.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.hpp"
#include "core/util/spawn.hpp"

namespace zu::testing {

struct FakeHttpOptions {
  bool tls = false;
  bool ipv6 = false;
  std::optional<std::string> host;       // the address to listen on, when not 127.0.0.1 or ::1
  bool proxy = false;                    // a CONNECT proxy instead of a server
  std::optional<std::string> tunnel_to;  // proxy mode: every tunnel goes here ("127.0.0.1:443")
  double lifetime_seconds = 300;
  std::vector<std::string> dns_names;    // TLS: further names the server's certificate holds
};

class FakeHttp {
 public:
  // Starts the server and waits for it to listen; a failure is the reason, for the test to report.
  static std::expected<std::unique_ptr<FakeHttp>, std::string> start(FakeHttpOptions options = {});
  ~FakeHttp();

  // Sends one script line (a JSON object) and waits for its acknowledgement.
  bool script(const core::JsonValue& command);
  // Sets the answer of one path ("*" for every other path).
  bool route(std::string_view path, core::JsonObject spec);
  // Lets every answer held on the latch go, and every later one pass at once.
  bool release(std::string_view latch);

  unsigned port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https, or [::1]).
  std::string base_url() const;
  const std::string& ca_file() const { return ca_; }
  const std::string& other_ca_file() const { return other_ca_; }

  // The next reported event of that kind ("request", "closed", "connect", "open"), removed from the
  // queue, or none after the time-out.
  std::optional<core::JsonValue> next(std::string_view event,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every event of that kind reported so far, left in the queue. A script line's acknowledgement is
  // awaited first: the server reports in order, so every request it answered before is in.
  std::vector<core::JsonValue> seen(std::string_view event);

  // A recorded request's header value (first of that name, any case).
  static std::optional<std::string> header(const core::JsonValue& request, std::string_view name);
  static std::string body(const core::JsonValue& request);
  // The parts of a recorded multipart request ("name", "filename", "content_type", "body_b64").
  static std::vector<core::JsonValue> parts(const core::JsonValue& request);

 private:
  FakeHttp() = default;
  void read_loop();

  FakeHttpOptions options_;
  core::ChildProcess child_;
  std::string workdir_;
  unsigned port_ = 0;
  std::string ca_, other_ca_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<core::JsonValue> events_;
  bool ended_ = false;
  int next_id_ = 0;
};

}  // namespace zu::testing
