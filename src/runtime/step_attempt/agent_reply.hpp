#pragma once
// The reply of an `agent.turn` call, as its answer's data holds it: the model's text and its tool
// calls. The call layer checks every fresh `agent.turn` answer with `parse_agent_reply`; the agent
// loop reads each reply and keeps its calls in the transcript's form.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "runtime/protocol/agent.hpp"

namespace zu::runtime {

struct ReplyToolCall {
  std::optional<core::JsonValue> id;  // null or text, when the reply gave one
  std::string name;
  core::JsonObject arguments;
};

struct AgentReply {
  std::string text;
  std::vector<ReplyToolCall> calls;
};

// The reply, or the reason it is not one ("tool_calls[0] has no name").
std::expected<AgentReply, std::string> read_agent_reply(const core::JsonValue& data);
// The call layer's check: "the reply is not {"text", "tool_calls"}: <reason>".
std::expected<void, std::string> parse_agent_reply(const core::JsonValue& data);
// The same name and id; the arguments as canonical JSON text.
AgentToolCall transcript_tool_call(const ReplyToolCall& call);

}  // namespace zu::runtime
