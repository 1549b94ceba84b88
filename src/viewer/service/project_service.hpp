#pragma once
// The body of the project service process: from the moment `start` holds the service lock until the
// service has stopped. It binds the loopback port, writes its state files, serves the service router,
// checks its own readiness once, prints its state and waits for an authenticated stop. Its state files,
// probe, print and browser come through ServiceBodyOps, which the service and view verbs fill.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "viewer/http/listener.hpp"
#include "viewer/lib/viewer_state.hpp"
#include "viewer/service/local_project.hpp"
#include "viewer/service/service_state.hpp"

namespace zu::viewer {

struct ServiceBodyOps {
  // instance.json and settings.json in the service folder, each written whole; the body labels failures.
  std::function<core::Result<void>(const LocalProject&, const ServiceDescriptor&)> write_descriptor;
  std::function<core::Result<void>(const LocalProject&, std::uint16_t port)> write_settings;
  // The status document as `status` reads it: the lock, instance.json, then GET /api/service with the token.
  std::function<core::Result<core::JsonValue>(const LocalProject&)> probe;
  // The URL line (the address that opens, with the secret when one is given), or the status document
  // with `json`; its failure is returned as it is.
  std::function<core::Result<void>(const core::JsonValue& status, bool json, std::string_view secret)> print_state;
  std::function<void(std::string_view url)> open_browser;
  // Removes instance.json; its failure is ignored.
  std::function<void(const LocalProject&)> remove_descriptor;
};

struct ServiceInputs {
  LocalProject project;
  std::uint16_t port = 0;
  std::string instance_id;
  std::string token;
  std::string page_secret;
  bool open = false;
  bool json = false;
  // Whether the line printed once the service is ready is the address that opens: not where standard
  // output is the service's log.
  bool print_address = true;
};

inline constexpr std::string_view kServiceIdentityEmpty = "Service identity and control token must be nonempty.";
inline constexpr std::string_view kReadinessFailed = "ZU service failed its readiness check";
inline constexpr std::chrono::milliseconds kServiceGrace{2000};

// Blocks the calling thread, which must not be one of the executor's, until the service has stopped.
// The executor needs threads of its own: the readiness probe is answered on them.
core::Result<void> run_project_service(boost::asio::any_io_executor executor, const ServiceInputs& inputs,
                                       const ServiceBodyOps& ops, RunObservation observation);

}  // namespace zu::viewer
