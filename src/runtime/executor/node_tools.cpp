/*
 * Sends an agent's tool calls and value checks to the node host and reads the answers. Both
 * methods build typed params that carry the run id, send them through `ask_host`, and then read
 * the JSON that comes back. `ask_host` folds a stop, a lost host and the host's own error into one
 * `RpcError`, so the methods add only the faults of a malformed answer and, for tools, of an
 * unknown image.
 */
#include "runtime/executor/node_tools.hpp"

#include "runtime/async/race.hpp"
#include "runtime/executor/host_session.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/step_attempt/run_file_table.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

namespace {

RpcError internal(std::string message) { return rpc_error_new(ErrorCode::internal, std::move(message)); }

// The host's result for one request, or the error that ends the agent: the stop first.
asio::awaitable<std::expected<core::JsonValue, RpcError>> ask_host(const HostConnection& connection,
                                                                  const StopSignal& stop, std::string method,
                                                                  core::JsonValue params) {
  // With the stop already raised, nothing is sent to the host at all.
  if (stop.raised()) co_return std::unexpected(rpc_error_new(ErrorCode::cancelled, "the run was stopped"));
  // The request runs on in its own task when the stop wins, so the host still sees "$/cancel".
  TaskHandle<HostOutcome> request = issue_host_request(connection, std::move(method), std::move(params), stop);
  StopWait stopped = wait_stopped(stop);
  // The stop is the first racer here, the reverse of the paid call in `node_calls.cpp`: an answer
  // that is ready at the same moment as the stop is dropped.
  auto won = co_await race(RaceOrder::Fixed, std::move(stopped), std::move(request));
  if (won.index() == 0) co_return std::unexpected(rpc_error_new(ErrorCode::cancelled, "the run was stopped"));
  TaskResult<HostOutcome> ended = std::get<1>(std::move(won));
  if (!ended) co_return std::unexpected(internal("the node host request stopped inside the engine: " + ended.error().message));
  HostOutcome outcome = std::move(*ended);
  if (outcome) co_return std::move(*outcome);
  // A closed session and a failed host become internal errors. What is left must be the host's own
  // `RpcError`, passed on with its code, which is why `std::get` comes last.
  if (std::holds_alternative<HostClosed>(outcome.error())) co_return std::unexpected(internal("the node host closed the session"));
  if (auto* failed = std::get_if<HostFailed>(&outcome.error())) co_return std::unexpected(internal(failed->text));
  co_return std::unexpected(std::get<RpcError>(std::move(outcome.error())));
}

}  // namespace

NodeTools::NodeTools(std::string run_id, HostConnection connection, StopSignal stop,
                     std::shared_ptr<const RunFileTable> files)
    : run_id_(std::move(run_id)), connection_(std::move(connection)), stop_(std::move(stop)), files_(std::move(files)) {}

NodeTools NodeTools::from_session(const HostSession& session) {
  return NodeTools(session.run_id(), session.connection(), session.stop(), session.files());
}

asio::awaitable<std::expected<ToolInvokeResult, RpcError>> NodeTools::invoke_node_tool(
    std::string agent_id, std::optional<std::string> call_id, std::string name, core::JsonValue arguments) const {
  // `name` is copied and not moved, because the image check below still needs it for its message.
  ToolInvokeParams params{run_id_, std::move(agent_id), std::move(call_id), name, std::move(arguments)};
  auto answer = co_await ask_host(connection_, stop_, "tool.invoke", tool_invoke_params_to_value(params));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto read = tool_invoke_result_from_value(std::move(*answer));
  if (!read)
    co_return std::unexpected(
        internal("the node host answered tool.invoke with something else: " + humanize_json_error(read.error())));
  // A tool may only show images the run already holds, so each digest is looked up in the file
  // table, and the first unknown one refuses the whole answer. For a tool `draw` whose second
  // image is unknown, the message starts `draw: images[1] names the file`.
  if (const auto* content = std::get_if<ToolContent>(&*read); content && content->images) {
    for (std::size_t i = 0; i < content->images->size(); ++i) {
      const std::string& digest = (*content->images)[i].file;
      if (!files_->lookup_run_file(digest))
        co_return std::unexpected(rpc_error_new(ErrorCode::unknown_file, name + ": images[" + std::to_string(i) +
                                                                             "] names the file " + digest +
                                                                             ", which this run was not handed"));
    }
  }
  co_return std::move(*read);
}

// An error means no judgement was reached: a stop, a failing host or an unreadable answer. A
// refusal is a successful answer, so it travels as the value, and an empty optional means the node
// accepts.
asio::awaitable<std::expected<std::optional<std::string>, RpcError>> NodeTools::check_agent_value(
    std::string agent_id, core::JsonValue value) const {
  AgentCheckParams params{run_id_, std::move(agent_id), std::move(value)};
  auto answer = co_await ask_host(connection_, stop_, "agent.check", agent_check_params_to_value(params));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto read = agent_check_result_from_value(std::move(*answer));
  if (!read)
    co_return std::unexpected(
        internal("the node host answered agent.check with something else: " + humanize_json_error(read.error())));
  co_return std::move(read->refusal);
}

}  // namespace zu::runtime
