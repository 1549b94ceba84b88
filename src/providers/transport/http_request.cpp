/*
 * Builds requests piece by piece and looks up headers. The request_with functions take a request
 * by value, replace one part and return it, so calls chain by moving, while request_add_header
 * changes the caller's request in place.
 */
#include "providers/transport/http_request.hpp"

#include "core/text/ascii.hpp"

namespace zu::providers {

HttpRequest request_with_json_body(HttpRequest request, core::JsonValue value) {
  request.body = std::move(value);
  return request;
}

HttpRequest request_with_body(HttpRequest request, HttpBody body) {
  request.body = std::move(body);
  return request;
}

HttpRequest request_with_credential(HttpRequest request, RequestCredential credential) {
  request.credential = std::move(credential);
  return request;
}

HttpRequest& request_add_header(HttpRequest& request, std::string_view name, std::string_view value) {
  request.headers.emplace_back(core::ascii_lower(name), std::string(value));
  return request;
}

std::string join_endpoint(std::string_view base, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The slash is added whatever the base ends with, so "a/" and "/b" give "a//b".
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

std::optional<std::string_view> response_header(const HttpHeaders& headers, std::string_view name) {
  // The view returned points into headers and is valid only while they stay unchanged.
  for (const auto& [n, v] : headers)
    if (core::ascii_iequal(n, name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace zu::providers
