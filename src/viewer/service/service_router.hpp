#pragma once
// The project service's router: its status and stop routes (bearer token only), the catalog index, the
// API catch-all, and a fallback that hands every "/p/<project>/<runs|plans>/<entry>/..." request to a
// viewer router built for that entry and serves the web application's files otherwise. The loopback
// guard lies outermost.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "viewer/http/request.hpp"
#include "viewer/http/router.hpp"
#include "viewer/lib/viewer_state.hpp"
#include "viewer/service/local_project.hpp"

namespace zu::viewer {

inline constexpr std::string_view kAuthenticationRequired = "Service authentication is required.";
inline constexpr std::string_view kCatalogUnreadable = "The project catalog cannot be read.";
inline constexpr std::string_view kUnknownProjectEntry = "Unknown project entry.";
inline constexpr std::string_view kEntryUnavailable = "The selected project entry is unavailable.";
inline constexpr std::string_view kInvalidProjectRoute = "Invalid project route.";
inline constexpr std::string_view kReadOnly = "This resource is read-only.";

struct ServiceState {
  LocalProject project;
  std::string authority;  // "127.0.0.1:<port>"
  std::string url;        // "http://" + authority + "/"
  std::string instance_id;
  std::string token;        // the bearer of status and stop, which no page holds
  std::string page_secret;  // what the service's pages carry: it reads, never stops
  // The stop channel's sender: taken out (and called) by the first authenticated stop request.
  mutable std::mutex stop_mutex;
  mutable std::function<void()> stop;
};

// "Bearer " and exactly the token, compared in constant time; visible ASCII and tabs only.
bool check_bearer(const HeaderList& headers, std::string_view token);

// The pool in `services` must outlive the router; the observation serves every run entry.
Router build_service_router(std::shared_ptr<const ServiceState> state, ViewerServices services);

}  // namespace zu::viewer
