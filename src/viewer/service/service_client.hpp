#pragma once
// The command line's side of a running project service: a small blocking HTTP/1.1 client over a
// loopback socket (one request per connection, bearer token, hard limits on time and size), the probe
// that trusts a service only when the lock, its descriptor and its own answer agree, and the status
// document `zu-service-status-v1` as the command line builds and prints it. Everything here runs on
// the caller's thread, never on a runtime: the service probes itself while its workers answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "viewer/service/local_project.hpp"
#include "viewer/service/service_state.hpp"

namespace zu::viewer {

inline constexpr std::string_view kStatusKind = "zu-service-status-v1";

inline constexpr std::string_view kInvalidPort = "invalid service port";
inline constexpr std::string_view kInvalidCredential = "invalid service credential";
inline constexpr std::string_view kResponseTimedOut = "service response timed out";
inline constexpr std::string_view kResponseTooLarge = "service response exceeds limit";
inline constexpr std::string_view kInvalidResponse = "invalid service response";
inline constexpr std::string_view kNotAccepted = "service did not accept the authenticated request";
inline constexpr std::string_view kResponseNotUtf8 = "service response is not valid UTF-8";

struct ServiceClientLimits {
  std::chrono::milliseconds connect{500};
  std::chrono::milliseconds send{1000};      // the socket's read and write time-outs while sending
  std::chrono::milliseconds response{1000};  // the whole response, from the end of sending
  std::size_t read_size = 4096;
  std::size_t largest_response = 65536;
};

// The request's bytes: method, path, Host, the bearer token, an empty body, Connection: close.
std::string service_request_text(std::string_view method, std::string_view path, std::uint16_t port,
                                 std::string_view token);

// One request to the service the descriptor names; the body of its 200 answer as a JSON object.
IoResult<core::JsonValue> service_request(const core::JsonValue& descriptor, std::string_view method,
                                          std::string_view path, const ServiceClientLimits& limits = {});

// The status document: what a running service says of itself, and what the command line says of one that
// is not running.
struct ServiceStatus {
  std::string state;
  std::uint64_t protocol_version = 1;
  std::string project_id;
  std::optional<std::string> instance_id;  // null unless running, as are the pid and the url
  std::optional<std::int64_t> pid;
  std::optional<std::string> url;
};
core::JsonValue service_status_value(const ServiceStatus& status);
// "stopped", "unavailable" or "incompatible" for the project: the three identity members null.
core::JsonValue service_status_document(std::string_view project_id, std::string_view state);

// The secret the service's pages carry, kept in the owner-only state folder; never its bearer token,
// which only the command line holds.
std::optional<std::string> service_secret(const LocalProject& project);

// The service's state as the command line sees it; every failure becomes a state.
core::JsonValue probe_service(const LocalProject& project);

// What an "unavailable" probe means while a process holds the lock: the service runs but does not answer.
inline constexpr std::string_view kNotAnswering = "ZU service: running, not answering";
bool held_without_answer(const LocalProject& project, const core::JsonValue& status);
// print_service_state, with kNotAnswering in place of "ZU service: unavailable" when the lock is held.
core::Result<void> print_probed_state(const LocalProject& project, const core::JsonValue& status, bool json,
                                      std::string_view secret = {});

// The URL line of a running service (with "?token=" and the secret when one is given: the address to
// open), "ZU service: <state>" otherwise, or the document as compact JSON with `json`; written to
// descriptor 1 here, its failure labelled "service output".
core::Result<void> print_service_state(const core::JsonValue& status, bool json, std::string_view secret = {});
// The line print_service_state writes, line feed included.
std::string service_state_text(const core::JsonValue& status, bool json, std::string_view secret = {});

}  // namespace zu::viewer
