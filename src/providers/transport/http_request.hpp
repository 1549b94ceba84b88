#pragma once
// One provider HTTP exchange as adapters describe it, and what comes back: the request, the answer,
// and the transport's failure with whether the request may have reached the provider.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "providers/transport/multipart.hpp"

namespace zu::providers {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod : unsigned char { Get, Post };

// Only a download changes what the transport does; an upload is sent like a call.
enum class RequestPurpose : unsigned char { Call, Upload, Download };

struct BytesBody {
  std::string content_type;
  std::string bytes;
};

// None, a JSON value (sent as compact text), bytes with their type, or a multipart form.
using HttpBody = std::variant<std::monostate, core::JsonValue, BytesBody, std::vector<FormPart>>;

// The one header that carries a secret: sent as prefix + secret, never copied into `headers`.
struct RequestCredential {
  std::string header;
  std::string prefix;
  std::shared_ptr<const std::string> secret;
};

inline constexpr std::uint64_t kDefaultMaxResponseBytes = 64ULL * 1024 * 1024;

struct HttpRequest {
  std::string url;
  HttpHeaders headers;
  HttpBody body;
  std::chrono::nanoseconds timeout = std::chrono::seconds(300);
  std::optional<RequestCredential> credential;
  std::uint64_t max_response_bytes = kDefaultMaxResponseBytes;
  HttpMethod method = HttpMethod::Get;
  RequestPurpose purpose = RequestPurpose::Call;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;  // names in lower case; values that are not UTF-8 are dropped
  std::string body;     // empty when the send wrote the body to a sink
};

enum class TransportErrorKind : unsigned char { Connect, Timeout, TooLarge, Invalid, Broken };

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Broken;
  std::string message;
  bool sent = false;  // the request may have reached the provider, and may have been charged
};

using SendOutcome = std::expected<HttpResponse, TransportError>;

HttpRequest request_with_json_body(HttpRequest request, core::JsonValue value);
HttpRequest request_with_body(HttpRequest request, HttpBody body);
HttpRequest request_with_credential(HttpRequest request, RequestCredential credential);
// Appends the header with its name lower-cased in ASCII; an earlier header of that name stays.
HttpRequest& request_add_header(HttpRequest& request, std::string_view name, std::string_view value);

// "<base>/<path>" with the path's leading "/" characters dropped.
std::string join_endpoint(std::string_view base, std::string_view path);

// The value of the first header of that name, ASCII case ignored.
std::optional<std::string_view> response_header(const HttpHeaders& headers, std::string_view name);
inline std::optional<std::string_view> response_header(const HttpResponse& response, std::string_view name) {
  return response_header(response.headers, name);
}

}  // namespace zu::providers
