#include "viewer/http/guard.hpp"

#include "viewer/http/owner_gate.hpp"

namespace zu::viewer {

namespace {

bool is_navigation(const Request& request) {
  auto mode = visible_header(request.headers, "sec-fetch-mode");
  return (request.method == "GET" || request.method == "HEAD") && mode && *mode == "navigate";
}

bool passes_loopback_guard(const Request& request, std::string_view authority, std::string_view secret = {}) {
  auto host = visible_header(request.headers, "host");
  if (!host || *host != authority) return false;
  // An absolute-form target names its own authority, which a client could aim elsewhere than its Host.
  if (request.target_authority && *request.target_authority != authority) return false;
  if (auto origin = visible_header(request.headers, "origin")) {
    if (origin->size() != authority.size() + 7 || !origin->starts_with("http://") ||
        origin->substr(7) != authority)
      return false;
  }
  if (auto site = visible_header(request.headers, "sec-fetch-site")) {
    if (*site == "same-site" || *site == "cross-site")
      return !secret.empty() && is_navigation(request) && offers_owner_secret(request, secret);
  }
  return true;
}

// 403 with the JSON error answer; it carries none of the security headers.
Answer loopback_refusal() { return error_answer(403, kGuardRefusalMessage); }

// Sets x-content-type-options, referrer-policy and cross-origin-resource-policy, replacing any value
// the route set.
void set_security_headers(Answer& answer) {
  answer.set_header("x-content-type-options", "nosniff");
  answer.set_header("referrer-policy", "no-referrer");
  answer.set_header("cross-origin-resource-policy", "same-origin");
}
}  // namespace

Layer loopback_guard(std::string authority, std::string secret) {
  return [authority = std::move(authority), secret = std::move(secret)](
             Request& request, const Service& next) -> boost::asio::awaitable<Answer> {
    if (!passes_loopback_guard(request, authority, secret)) co_return loopback_refusal();
    Answer answer = co_await next(request);
    set_security_headers(answer);
    co_return answer;
  };
}

}  // namespace zu::viewer
