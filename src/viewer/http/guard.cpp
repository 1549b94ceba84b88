#include "viewer/http/guard.hpp"

namespace zu::viewer {

bool passes_loopback_guard(const Request& request, std::string_view authority) {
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
    if (*site == "same-site" || *site == "cross-site") return false;
  }
  return true;
}

Answer loopback_refusal() { return error_answer(403, kGuardRefusalMessage); }

void set_security_headers(Answer& answer) {
  answer.set_header("x-content-type-options", "nosniff");
  answer.set_header("referrer-policy", "no-referrer");
  answer.set_header("cross-origin-resource-policy", "same-origin");
}

Layer loopback_guard(std::string authority) {
  return [authority = std::move(authority)](Request& request, const Service& next) -> boost::asio::awaitable<Answer> {
    if (!passes_loopback_guard(request, authority)) co_return loopback_refusal();
    Answer answer = co_await next(request);
    set_security_headers(answer);
    co_return answer;
  };
}

}  // namespace zu::viewer
