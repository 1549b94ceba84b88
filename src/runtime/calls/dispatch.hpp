#pragma once
// Where every paid call of a run enters the call layer: a capability node's one call, a project
// node's `capability` request and an agent's turns. The step may make the call (declared, within its
// declared count, a route bound), the request and the files it names are checked, the call is keyed,
// and identical calls of the run share one provider call. Nothing refused here is reserved, charged
// or recorded.
//
// Its own wait for a shared call does not watch the stop: callers run it on a task of its own and
// race that against their step's stop, and the waits inside the paid call watch the run's.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "runtime/calls/call_context.hpp"
#include "runtime/calls/call_failure.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/step_attempt/run_file_table.hpp"

namespace zu::runtime {

boost::asio::awaitable<CallOutcome> dispatch_capability_request(core::JsonValue request,
                                                               std::shared_ptr<const CallServices> services,
                                                               std::shared_ptr<const StepCallContext> context,
                                                               std::shared_ptr<StepCallTally> tally,
                                                               std::shared_ptr<RunFileTable> run_files,
                                                               std::string capability);

// "{instance}/{services}.{n}", the next hold of the invocation.
std::string next_hold_label(const CallServices& services, const StepCallContext& context);

}  // namespace zu::runtime
