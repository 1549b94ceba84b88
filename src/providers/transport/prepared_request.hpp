#pragma once
// A request checked and built for the wire: the URL rules, the headers in libcurl's form with the
// credential last, the body bytes, the target text of messages and the proxy choice. Everything that
// can refuse a request before it is sent happens here, on the caller's thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/util/environment.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/transport/parsed_url.hpp"

namespace zu::providers {

// The proxy settings of the environment, read once: https_proxy, else all_proxy (lower case first,
// then upper case), and no_proxy.
struct ProxySettings {
  std::optional<std::string> proxy;
  std::string no_proxy;
};
ProxySettings read_proxy_settings(const core::EnvironmentSource& env);

struct PreparedRequest {
  ParsedUrl url;
  std::string target;                     // "https://host", the only form messages show
  std::vector<std::string> header_lines;  // "name: value", "name;" for an empty value, "name:" removes
  std::optional<std::string> body;
  HttpMethod method = HttpMethod::Get;
  RequestPurpose purpose = RequestPurpose::Call;
  bool local_host = false;  // pinned to the loopback addresses, never through a proxy
  bool via_proxies = false;  // https to a host that is not local: the environment's proxies apply
  std::chrono::nanoseconds timeout{};
  std::uint64_t max_response_bytes = 0;
};

// The URL and credential rules; every refusal is of kind invalid and not sent.
std::expected<void, TransportError> check_request_url(const HttpRequest& request);

// check_request_url, then the body and header rules.
std::expected<PreparedRequest, TransportError> prepare_request(HttpRequest&& request);

// A duration as the shortest decimal count of seconds that reads back exactly: "300", "2.5".
std::string seconds_text(std::chrono::nanoseconds duration);

// Whether the text is an HTTP token (a valid header name).
bool is_header_name(std::string_view name);

}  // namespace zu::providers
