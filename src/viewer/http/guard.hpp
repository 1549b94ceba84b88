#pragma once
// The loopback guard: the outermost layer of every viewer router. A request passes only when its Host is
// the bound authority byte for byte, its Origin (when sent) is "http://" and that authority, and its
// sec-fetch-site (when sent) is not "same-site" or "cross-site". The one cross-site request let through
// is a navigation whose address carries the owner's secret: the browser was sent on from the owner's
// own page on disk (the opener is never given the secret). Everything else gets one fixed 403 before
// any route runs; answers that passed get the three security headers.

#include <string>
#include <string_view>

#include "viewer/http/answer.hpp"
#include "viewer/http/request.hpp"
#include "viewer/http/router.hpp"

namespace zu::viewer {

inline constexpr std::string_view kGuardRefusalMessage = "This viewer accepts same-origin loopback requests only.";

// `secret`: the owner's, where an owner gate stands behind the guard; empty where none does.
Layer loopback_guard(std::string authority, std::string secret = {});

}  // namespace zu::viewer
