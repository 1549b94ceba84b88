#pragma once
// The real sender: one thread, "zu-http", driving a libcurl multi handle. Each send gets a fresh easy
// handle and its own connection (no pooling, no redirects), so a cancelled or failed exchange can
// never leave a half-used connection behind for the next one.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/environment.hpp"
#include "providers/transport/transport.hpp"

namespace zu::providers {

struct HttpTransportOptions {
  std::string user_agent = "zezuv-ud/0.5.0";
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // A CA bundle to trust instead of the system's (tests pass the fake's own); TLS checks stay on.
  std::optional<std::string> ca_file;
  // Tests only: libcurl's connect-to entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"), which send names
  // that never resolve (".test") to the fake server while the URL, and so TLS, keeps the name.
  std::vector<std::string> connect_to;
  // Where the proxy variables are read, once, when the transport is built; none: no proxies.
  const core::EnvironmentSource* environment = nullptr;
};

class HttpTransport final : public Transport {
 public:
  // Fails with "the transport's user-agent is not a valid header value" or "the HTTP client could
  // not be set up (TLS)".
  static std::expected<std::unique_ptr<HttpTransport>, std::string> create(HttpTransportOptions options);

  // Aborts every send still running (operation_aborted) and joins the thread.
  ~HttpTransport() override;

  void start_send(HttpRequest request, std::shared_ptr<BodySink> sink, boost::asio::any_io_executor executor,
                  SendHandler handler) override;

  struct Core;

 private:
  explicit HttpTransport(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace zu::providers
