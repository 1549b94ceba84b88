#pragma once
// The engine's side of the requests a running node sends back: admission first, then the method, the
// run id and the step's state, then the handler of the method. A refusal answers its request alone and
// carries no data; only the engine faults the tables name are kept in the session.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "runtime/admission/run_admission.hpp"
#include "runtime/calls/host_run_router.hpp"

namespace zu::runtime {

class HostSession;

// The guard is held until the answer is made, on every path; none answers with the stop.
boost::asio::awaitable<HostAnswer> serve_node_request(std::shared_ptr<HostSession> session, std::string method,
                                                      std::optional<core::JsonValue> params,
                                                      std::optional<AdmissionGuard> guard);

}  // namespace zu::runtime
