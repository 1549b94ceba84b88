#pragma once
// The engine's calls back into the node host while an agent runs: one call of a node's own tool
// (`tool.invoke`) and the node's judgement of a submitted value (`agent.check`). Each waits for the
// host's answer or the step's stop, the stop looked at first.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/host/connection.hpp"
#include "runtime/protocol/agent.hpp"
#include "runtime/protocol/rpc_error.hpp"

namespace zu::runtime {

class HostSession;
class RunFileTable;

class NodeTools {
 public:
  NodeTools(std::string run_id, HostConnection connection, StopSignal stop, std::shared_ptr<const RunFileTable> files);
  static NodeTools from_session(const HostSession& session);

  // The checked answer: every image of a content answer is a file the step holds.
  boost::asio::awaitable<std::expected<ToolInvokeResult, RpcError>> invoke_node_tool(std::string agent_id,
                                                                                     std::optional<std::string> call_id,
                                                                                     std::string name,
                                                                                     core::JsonValue arguments) const;
  // The node's refusal, or none when it accepts the value.
  boost::asio::awaitable<std::expected<std::optional<std::string>, RpcError>> check_agent_value(
      std::string agent_id, core::JsonValue value) const;

 private:
  std::string run_id_;
  HostConnection connection_;
  StopSignal stop_;
  std::shared_ptr<const RunFileTable> files_;
};

}  // namespace zu::runtime
