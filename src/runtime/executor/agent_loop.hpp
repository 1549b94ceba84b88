#pragma once
// `agent.run`: the engine runs a chat agent for the node, one paid `agent.turn` call at a time,
// offering the node's tools and, when the node asks for a structured answer, its own `submit` tool;
// it runs every tool call of a reply in order (the node's tools on the node host), checks a submitted
// value against the node's schema and, when asked, lets the node judge it. Turns end at `max_steps`,
// after that turn's tool calls; spending is bounded by the call layer.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "runtime/calls/call_failure.hpp"
#include "runtime/calls/host_run_router.hpp"
#include "runtime/protocol/agent.hpp"

namespace zu::runtime {

class HostSession;
class NodeTools;

// Makes each turn's paid call: in a run, admission and then the node's call path with `agent.turn`.
class AgentTurnCaller {
 public:
  virtual ~AgentTurnCaller() = default;
  virtual boost::asio::awaitable<CallOutcome> call_agent_turn(core::JsonValue request) = 0;
};

// The loop over the given turn caller and node tools.
boost::asio::awaitable<HostAnswer> run_agent_loop(std::shared_ptr<HostSession> session, core::JsonValue params,
                                                  AgentTurnCaller& turns, const NodeTools& tools);

// The messages one turn request shows: the newest `recent_images` pictures, older ones left out and
// noted in their message's content. Absent: every picture.
std::vector<AgentMessage> elide_older_pictures(const std::vector<AgentMessage>& transcript,
                                               std::optional<std::uint64_t> recent_images);

// One turn's request: system, the messages with older pictures left out, tools, tool choice and,
// when the node gave one, max_tokens.
core::JsonValue build_turn_request(const AgentRunParams& params, const core::JsonList& tools, std::string_view tool_choice,
                                   const std::vector<AgentMessage>& transcript);

}  // namespace zu::runtime
