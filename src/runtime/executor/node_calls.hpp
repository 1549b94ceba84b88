#pragma once
// The one path by which a paid call is made for a node: its own `capability` requests and the turns
// of its agents. The call runs on a task of its own that keeps the run's open-call count raised until
// the call settles; the node's wait races that task's result against the step's stop, the task first,
// and a stop leaves the task running to its end.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/calls/call_context.hpp"
#include "runtime/calls/call_failure.hpp"
#include "runtime/calls/host_run_router.hpp"
#include "runtime/executor/agent_loop.hpp"

namespace zu::runtime {

struct CallServices;
class CapabilityCaller;
class HostSession;
class RunFileTable;

// The shared handles a node's paid call runs on.
struct NodeCallContext {
  std::shared_ptr<const CallServices> services;
  std::shared_ptr<const StepCallContext> context;
  std::shared_ptr<StepCallTally> tally;
  std::shared_ptr<RunFileTable> files;
  StopSignal stop;
  std::shared_ptr<CapabilityCaller> caller;
};

// A failure's answer: an engine fault is kept as the session's (when it is the first) and answered
// -32099; the stop is -32002; a coded failure keeps its code, message and data.
RpcError request_failure_answer(HostSession& session, CallFailure failure);

// The `capability` method.
boost::asio::awaitable<HostAnswer> serve_capability(std::shared_ptr<HostSession> session, core::JsonValue params);

// Each turn admitted as work of the run, then made through the node's call path as `agent.turn`.
class SessionTurnCaller final : public AgentTurnCaller {
 public:
  explicit SessionTurnCaller(const HostSession& session);
  boost::asio::awaitable<CallOutcome> call_agent_turn(core::JsonValue request) override;

 private:
  NodeCallContext context_;
};

// The `agent.run` method over the session's turn caller and node tools.
boost::asio::awaitable<HostAnswer> serve_agent_run(std::shared_ptr<HostSession> session, core::JsonValue params);

}  // namespace zu::runtime
