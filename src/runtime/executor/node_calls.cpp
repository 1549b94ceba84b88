/*
 * Turns a node's requests for paid work into calls on the capability caller, and the outcomes back
 * into protocol answers. `serve_capability` and `SessionTurnCaller::call_agent_turn` both go
 * through `call_capability_for_node`, which takes its handles from the `NodeCallContext` built
 * from the session. Failures come back as a `CallFailure`; for a `capability` request
 * `request_failure_answer` words them. `serve_agent_run` lends the agent loop the turn caller and
 * the node tools for as long as the loop runs.
 */
#include "runtime/executor/node_calls.hpp"

#include <boost/asio/this_coro.hpp>

#include "runtime/async/race.hpp"
#include "runtime/async/task.hpp"
#include "runtime/calls/call_failure.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/executor/capability_caller.hpp"
#include "runtime/executor/host_session.hpp"
#include "runtime/executor/instance_context.hpp"
#include "runtime/executor/node_tools.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/protocol/node_requests.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "runtime/step_attempt/staged_file.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

namespace {

// The step's call context is built anew from the session's instance and stop, then put behind a
// shared pointer, so that a call still running after its wait has ended has it to hold on to.
NodeCallContext build_call_context(const HostSession& session) {
  return NodeCallContext{session.services(),
                         std::make_shared<const StepCallContext>(call_context_for_instance(*session.context(), session.stop())),
                         session.tally(),
                         session.files(),
                         session.stop(),
                         session.caller()};
}

asio::awaitable<CallOutcome> call_capability_for_node(NodeCallContext context, std::string capability,
                                                      core::JsonValue request) {
  // The count goes up before the task is spawned, so there is no moment when a call is under way
  // but uncounted.
  std::shared_ptr<OpenCallCounter> open_calls = context.services->open_calls();
  open_calls->bump();  // counted down by the task, however it ends
  NodeCapabilityCall call{std::move(request), std::move(capability), context.services, context.context, context.tally,
                          context.files};
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::awaitable<CallOutcome> body = capability_call_task(context.caller, std::move(call), open_calls);
  TaskHandle<CallOutcome> task = spawn_task(executor, std::move(body));
  StopWait stopped = wait_stopped(context.stop);
  // The task first: an answer ready at the stop's moment is kept.
  auto won = co_await race(RaceOrder::Fixed, std::move(task), std::move(stopped));
  // Index 1 is the stop, the second racer. The node is answered as stopped here, and the task's
  // later result is not looked at.
  if (won.index() == 1) co_return std::unexpected(CallFailure::stopped());
  TaskResult<CallOutcome> ended = std::get<0>(std::move(won));
  // Two layers of failure meet here: `ended` is in error when the task itself broke off, which
  // becomes an internal failure, while a failure of the call lies inside `*ended` and is passed on
  // as it is.
  if (!ended) co_return std::unexpected(CallFailure::internal("a paid call stopped inside the engine: " + ended.error().message));
  co_return std::move(*ended);
}

}  // namespace

// The order of the tests matters: what is neither internal nor stopped is taken to be a coded
// failure, so `rpc()` is dereferenced without a check.
RpcError request_failure_answer(HostSession& session, CallFailure failure) {
  if (const std::string* text = failure.internal_text()) return session.session_insert_locked(*text);
  if (failure.is_stopped()) return rpc_error_new(ErrorCode::cancelled, "the run was stopped");
  return *failure.rpc();
}

asio::awaitable<HostAnswer> serve_capability(std::shared_ptr<HostSession> session, core::JsonValue params) {
  // Named before the record is read: a request refused as malformed still says which call it was.
  std::optional<std::string> named;
  if (const core::JsonValue* capability = params.find("capability"); capability && capability->is_text())
    named = capability->as_text();
  // This consumes `params`; `named` holds a copy of the text and stays usable in the error below.
  auto read = capability_params_from_value(std::move(params));
  if (!read) {
    std::string message = "capability: " + humanize_json_error(read.error());
    if (!named) co_return std::unexpected(rpc_error_new(ErrorCode::invalid_params, std::move(message)));
    CallDescription call{*named, std::nullopt, std::nullopt};
    // The route is added only when the instance binds the capability to one. Any other name is
    // still described, just without a route.
    const auto& routes = session->context()->routes;
    if (auto bound = routes.find(*named); bound != routes.end() && bound->second.route)
      call.route = core::format_route(*bound->second.route);
    co_return std::unexpected(*paid_call_error(call, ErrorCode::invalid_params, std::move(message)).rpc());
  }
  NodeCallContext context = build_call_context(*session);
  core::JsonValue request(std::move(read->request));
  asio::awaitable<CallOutcome> call = call_capability_for_node(std::move(context), std::move(read->capability), std::move(request));
  CallOutcome outcome = co_await std::move(call);
  if (!outcome) co_return std::unexpected(request_failure_answer(*session, std::move(outcome).error()));
  CapabilityResult result;
  result.key = std::move(outcome->key);
  result.cached = outcome->cached;
  result.cost = outcome->cost_usd;
  result.data = std::move(outcome->data);
  const Store& store = session->services()->store();
  // Each file goes through the session's file table as well as the store, since a later tool image
  // or output names a file by its digest and is looked up there. One file that cannot be stored
  // turns the whole finished call into an error.
  for (const auto& [name, file] : outcome->files) {
    auto staged = store_file_with_facts(store, file, session->files().get(), session->lines());
    if (!staged) co_return std::unexpected(session->session_insert_locked(std::move(staged).error()));
    result.files.insert_or_assign(name, std::move(*staged));
  }
  co_return capability_result_to_value(result);
}

SessionTurnCaller::SessionTurnCaller(const HostSession& session) : context_(build_call_context(session)) {}

asio::awaitable<CallOutcome> SessionTurnCaller::call_agent_turn(core::JsonValue request) {
  // An empty guard means the run takes no more work, which the agent sees as a stop. The guard is
  // held across the await, so the turn counts as admitted work until it has an outcome.
  std::optional<AdmissionGuard> guard = context_.services->admission->admit_work();
  if (!guard) co_return std::unexpected(CallFailure::stopped());
  asio::awaitable<CallOutcome> call = call_capability_for_node(context_, "agent.turn", std::move(request));
  CallOutcome outcome = co_await std::move(call);
  // After a stop the paid call may still be running when the guard goes; from then on only the
  // open-call count stands for it.
  guard.reset();
  co_return outcome;
}

asio::awaitable<HostAnswer> serve_agent_run(std::shared_ptr<HostSession> session, core::JsonValue params) {
  // Both helpers read `*session`, so they are built before the pointer is moved into the loop.
  // They live in this frame, and awaiting the loop here keeps them alive until it ends.
  SessionTurnCaller turns(*session);
  NodeTools tools = NodeTools::from_session(*session);
  asio::awaitable<HostAnswer> loop = run_agent_loop(std::move(session), std::move(params), turns, tools);
  co_return co_await std::move(loop);
}

}  // namespace zu::runtime
