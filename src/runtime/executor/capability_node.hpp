#pragma once
// A capability node: a step of a paid built-in type run inside the engine as one paid call. Its
// with-values become the call's request (params as JSON, JSON and text files as their content, other
// files and every input as file markers), its files are made sure of in the store, and the answer is
// mapped onto the type's output ports and the step's facts.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "core/value/value.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/calls/call_failure.hpp"
#include "runtime/executor/capability_caller.hpp"
#include "runtime/executor/instance_context.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

// What a capability node's one call gives the step: its outputs by port and its facts.
struct CapabilityNodeAnswer {
  core::ValueObject outputs;
  core::JsonObject facts;
};

// The request object: the declared params but `vars`, then the declared inputs, each in with-value
// order; or the message naming the value a paid call cannot send.
std::expected<core::JsonObject, std::string> capability_request_from_values(const InstanceContext& context,
                                                                            const Store& store);

// The one paid call and its answer on the type's ports. At most one call is made.
boost::asio::awaitable<std::expected<CapabilityNodeAnswer, CallFailure>> run_capability_node(
    std::shared_ptr<CapabilityCaller> caller, std::shared_ptr<const CallServices> services,
    std::shared_ptr<const InstanceContext> context, std::shared_ptr<RunFileTable> files,
    std::shared_ptr<StepCallTally> tally, StopSignal stop);

}  // namespace zu::runtime
