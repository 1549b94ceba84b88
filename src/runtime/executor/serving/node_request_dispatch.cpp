/*
 * Answers the requests a running node makes of the engine. serve_node_request first needs an
 * admission guard, then has refuse_before_handler test the method, the run id and the session's
 * state, and only then awaits route, which picks the handler by method name. The order matters, as
 * the checks also establish that params are present, which the later dereference relies on. Once
 * held, the guard is released just before the answer is returned, for refusals too.
 */
#include "runtime/executor/serving/node_request_dispatch.hpp"

#include <array>
#include <string_view>

#include "runtime/executor/serving/host_session.hpp"
#include "runtime/executor/serving/node_reports.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 6> kServed = {"capability", "agent.run", "fact", "annotate", "prompt.render",
                                                     "file.put"};

RpcError stopped() { return rpc_error_new(ErrorCode::cancelled, "the run was stopped"); }

// The checks before any handler: the method, the run id, the step's state.
std::optional<RpcError> refuse_before_handler(const HostSession& session, std::string_view method,
                                              const std::optional<core::JsonValue>& params) {
  bool served = false;
  for (std::string_view name : kServed) served = served || name == method;
  if (!served) return rpc_error_new(ErrorCode::method_not_found, "the engine serves no " + std::string(method) + " here");
  const core::JsonValue* run_id = nullptr;
  if (params && params->is_object()) {
    auto it = params->as_object().find("run_id");
    if (it != params->as_object().end() && it->second.is_text()) run_id = &it->second;
  }
  // Missing params, params that are not an object and a run_id that is not text all end here with
  // the same refusal.
  if (!run_id) return rpc_error_new(ErrorCode::invalid_params, std::string(method) + " names its run_id");
  if (run_id->as_text() != session.run_id())
    return rpc_error_new(ErrorCode::invalid_params, "no run " + run_id->as_text() + " is pending on this host");
  // The state is looked at last, so a request with a wrong run id gets invalid_params even when
  // the session is already stopped.
  if (session.closed() || session.stop().raised()) return stopped();
  return std::nullopt;
}

// Takes the session by value, so the coroutine's frame keeps it alive while a handler uses it.
asio::awaitable<HostAnswer> route(std::shared_ptr<HostSession> session, std::string method, core::JsonValue params) {
  if (method == "fact") co_return serve_fact(*session, std::move(params));
  if (method == "annotate") co_return serve_annotate(*session, std::move(params));
  co_return std::unexpected(rpc_error_new(ErrorCode::method_not_found, "the engine serves no " + method + " here yet"));
}

}  // namespace

asio::awaitable<HostAnswer> serve_node_request(std::shared_ptr<HostSession> session, std::string method,
                                               std::optional<core::JsonValue> params,
                                               std::optional<AdmissionGuard> guard) {
  if (!guard) co_return std::unexpected(stopped());
  if (auto refused = refuse_before_handler(*session, method, params)) {
    guard.reset();
    co_return std::unexpected(std::move(*refused));
  }
  HostAnswer answer = co_await route(std::move(session), std::move(method), std::move(*params));
  guard.reset();  // the request counts as admitted work until its answer is made
  co_return answer;
}

}  // namespace zu::runtime
