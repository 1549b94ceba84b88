#pragma once
// The agent messages: agent.run (a node asks the engine to run a chat agent in turns), and the two
// requests the engine sends back while serving it, tool.invoke (one call of a node tool) and
// agent.check (the node judges a submitted value). The transcript is written by the engine only.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/record/codec.hpp"
#include "runtime/protocol/file_ref.hpp"

namespace zu::runtime {

struct AgentTool {
  std::string name;
  std::string description;
  core::JsonObject parameters;  // a JSON Schema of the arguments, in its order
  friend bool operator==(const AgentTool&, const AgentTool&) = default;
};

struct AgentRunParams {
  std::string run_id;
  std::string agent_id;
  std::string system;
  std::string instructions;
  std::optional<std::vector<FileValue>> images;
  std::vector<AgentTool> tools;
  std::uint64_t max_steps = 0;
  std::optional<core::JsonObject> submit;  // required; null answers with text
  bool check = false;
  std::optional<std::uint64_t> recent_images;
  std::optional<std::uint64_t> max_tokens;
  friend bool operator==(const AgentRunParams&, const AgentRunParams&) = default;
};

enum class AgentRole : std::uint8_t { user, assistant, tool };

struct AgentToolCall {
  std::optional<core::JsonValue> id;  // the reply's id member as given (a text or null), or none
  std::string name;
  std::string arguments;  // the arguments object as canonical JSON text
};

struct AgentMessage {
  AgentRole role = AgentRole::user;
  std::string content;
  std::vector<FileValue> images;            // written only when there are any
  std::vector<AgentToolCall> tool_calls;    // written on every assistant message
  std::string name;                         // written on tool messages
  std::optional<std::string> tool_call_id;  // on tool messages whose call had a text id
};

// The agent ended with the model's last text, or with the value it submitted.
struct AgentText {
  std::string text;
};
struct AgentSubmitted {
  core::JsonValue submitted;
};

struct AgentRunResult {
  std::variant<AgentText, AgentSubmitted> outcome;
  std::vector<AgentMessage> transcript;
  std::uint64_t turns = 0;
  core::Usd cost;
};

struct ToolInvokeParams {
  std::string run_id;
  std::string agent_id;
  std::optional<std::string> call_id;  // written as null when the call has no text id
  std::string name;
  core::JsonValue arguments;  // the arguments object as the model gave it
};

struct ToolContent {
  core::JsonValue content;  // null included
  std::optional<std::vector<FileValue>> images;
  friend bool operator==(const ToolContent&, const ToolContent&) = default;
};
struct ToolError {
  std::string error;
  friend bool operator==(const ToolError&, const ToolError&) = default;
};
using ToolInvokeResult = std::variant<ToolContent, ToolError>;

struct AgentCheckParams {
  std::string run_id;
  std::string agent_id;
  core::JsonValue value;
};

struct AgentCheckResult {
  std::optional<std::string> refusal;  // required; null accepts the value
  friend bool operator==(const AgentCheckResult&, const AgentCheckResult&) = default;
};

core::ReadResult<AgentRunParams> agent_run_params_from_value(core::JsonValue value);
core::ReadResult<ToolInvokeResult> tool_invoke_result_from_value(core::JsonValue value);
core::ReadResult<AgentCheckResult> agent_check_result_from_value(core::JsonValue value);

core::JsonValue agent_tool_to_value(const AgentTool& tool);
core::JsonValue agent_tool_call_to_value(const AgentToolCall& call);
core::JsonValue agent_message_to_value(const AgentMessage& message);
core::JsonValue agent_run_result_to_value(const AgentRunResult& result);
core::JsonValue tool_invoke_params_to_value(const ToolInvokeParams& params);
core::JsonValue agent_check_params_to_value(const AgentCheckParams& params);

}  // namespace zu::runtime
