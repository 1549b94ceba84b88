#pragma once
// The one way step execution makes a paid call: a capability node's call and a node's own
// `capability` request both go through a `CapabilityCaller`, whose real form is the call layer's
// `dispatch_capability_request`; tests put a scripted caller in its place.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "runtime/calls/call_context.hpp"
#include "runtime/calls/call_failure.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/calls/open_calls.hpp"
#include "runtime/step_attempt/run_file_table.hpp"

namespace zu::runtime {

class CapabilityCaller {
 public:
  virtual ~CapabilityCaller() = default;
  virtual boost::asio::awaitable<CallOutcome> call(core::JsonValue request,
                                                   std::shared_ptr<const CallServices> services,
                                                   std::shared_ptr<const StepCallContext> context,
                                                   std::shared_ptr<StepCallTally> tally,
                                                   std::shared_ptr<RunFileTable> run_files,
                                                   std::string capability) = 0;
};

// The caller over `dispatch_capability_request`.
std::shared_ptr<CapabilityCaller> dispatching_capability_caller();

// One paid call a node asked for during `run`, with the shared handles it runs on.
struct NodeCapabilityCall {
  core::JsonValue request;
  std::string capability;
  std::shared_ptr<const CallServices> services;
  std::shared_ptr<const StepCallContext> context;
  std::shared_ptr<StepCallTally> tally;
  std::shared_ptr<RunFileTable> run_files;
};

// The body of the task that carries a node's paid call. The spawner has counted `open_calls` up once;
// the task counts it down once however it ends (an answer, a failure, an exception, or its frame
// destroyed unfinished), releases its handles and returns the call's outcome unchanged.
boost::asio::awaitable<CallOutcome> capability_call_task(std::shared_ptr<CapabilityCaller> caller,
                                                         NodeCapabilityCall call,
                                                         std::shared_ptr<OpenCallCounter> open_calls);

}  // namespace zu::runtime
