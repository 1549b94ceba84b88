#pragma once
// The loopback guard: the outermost layer of every viewer router. A request passes only when its Host is
// the bound authority byte for byte, its Origin (when sent) is "http://" and that authority, and its
// sec-fetch-site (when sent) is not "same-site" or "cross-site". Everything else gets one fixed 403
// before any route runs; answers that passed get the three security headers.

#include <string>
#include <string_view>

#include "viewer/http/answer.hpp"
#include "viewer/http/request.hpp"
#include "viewer/http/router.hpp"

namespace zu::viewer {

inline constexpr std::string_view kGuardRefusalMessage = "This viewer accepts same-origin loopback requests only.";

bool passes_loopback_guard(const Request& request, std::string_view authority);
// 403 with the JSON error answer; it carries none of the security headers.
Answer loopback_refusal();
// Sets x-content-type-options, referrer-policy and cross-origin-resource-policy, replacing any value
// the route set.
void set_security_headers(Answer& answer);
Layer loopback_guard(std::string authority);

}  // namespace zu::viewer
