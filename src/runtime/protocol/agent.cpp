/*
 * Reads the agent messages a node sends and writes the ones the engine sends, by constant tables
 * that bind each struct member to a JSON name and a codec. The readers hand a table to read_with
 * and return its refusal or the filled struct; most writers call put on theirs. Messages and run
 * results are built by hand instead, because which members they carry depends on the role or the
 * outcome.
 */
#include "runtime/protocol/agent.hpp"

namespace zu::runtime {

using namespace core;

namespace {

// Stands before kAgentRun, which nests it for its tools; agent_tool_to_value writes by the same
// table, so a name changed here changes both directions.
constexpr auto kAgentTool = record<AgentTool>(
    "struct AgentTool", RecordForm::ObjectOrArray, UnknownMembers::Refuse, member<&AgentTool::name>("name", TextCodec{}),
    member<&AgentTool::description>("description", TextCodec{}),
    member<&AgentTool::parameters>("parameters", ObjectCodec{}));

// A submit of null is accepted but a missing one is not, as only its codec is nullable; images,
// recent_images and max_tokens may be left out. The array form goes by position, so the member
// order matters too.
constexpr auto kAgentRun = record<AgentRunParams>(
    "struct AgentRunParams", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&AgentRunParams::run_id>("run_id", TextCodec{}),
    member<&AgentRunParams::agent_id>("agent_id", TextCodec{}),
    member<&AgentRunParams::system>("system", TextCodec{}),
    member<&AgentRunParams::instructions>("instructions", TextCodec{}),
    optional_member<&AgentRunParams::images>("images", SeqOf<FileValueCodec>{}),
    member<&AgentRunParams::tools>("tools", seq_of(kAgentTool)),
    member<&AgentRunParams::max_steps>("max_steps", U64Codec{}),
    member<&AgentRunParams::submit>("submit", Nullable<ObjectCodec>{}),
    member<&AgentRunParams::check>("check", BoolCodec{}),
    optional_member<&AgentRunParams::recent_images>("recent_images", U64Codec{}),
    optional_member<&AgentRunParams::max_tokens>("max_tokens", U64Codec{}));

constexpr auto kContent = record<ToolContent>(
    "struct variant ToolInvokeResult::Content", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&ToolContent::content>("content", AnyCodec{}),
    optional_member<&ToolContent::images>("images", SeqOf<FileValueCodec>{}));

constexpr auto kError = record<ToolError>("struct variant ToolInvokeResult::Error", RecordForm::ObjectOnly,
                                          UnknownMembers::Refuse, member<&ToolError::error>("error", TextCodec{}));

// The id keeps null apart from none: a null id is written as null, an absent one leaves the key
// out.
constexpr auto kAgentToolCall = record<AgentToolCall>(
    "struct AgentToolCall", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    optional_member<&AgentToolCall::id>("id", AnyCodec{}), member<&AgentToolCall::name>("name", TextCodec{}),
    member<&AgentToolCall::arguments>("arguments", TextCodec{}));

// Unlike the optional id above, call_id is a required member with a nullable codec, so the key is
// written even without an id.
constexpr auto kToolInvokeParams = record<ToolInvokeParams>(
    "struct ToolInvokeParams", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&ToolInvokeParams::run_id>("run_id", TextCodec{}),
    member<&ToolInvokeParams::agent_id>("agent_id", TextCodec{}),
    member<&ToolInvokeParams::call_id>("call_id", nullable(TextCodec{})),
    member<&ToolInvokeParams::name>("name", TextCodec{}),
    member<&ToolInvokeParams::arguments>("arguments", AnyCodec{}));

constexpr auto kAgentCheckParams = record<AgentCheckParams>(
    "struct AgentCheckParams", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&AgentCheckParams::run_id>("run_id", TextCodec{}),
    member<&AgentCheckParams::agent_id>("agent_id", TextCodec{}),
    member<&AgentCheckParams::value>("value", AnyCodec{}));

// The members alone choose the alternative. As both shapes refuse unknown members, {"content": 1,
// "error": "x"} fits neither.
constexpr auto kToolInvokeResult = untagged<ToolInvokeResult>("ToolInvokeResult", kContent, kError);

// {"refusal": null} accepts the value, while an empty object is refused, so a forgotten answer
// can't pass as acceptance.
constexpr auto kAgentCheck = record<AgentCheckResult>(
    "struct AgentCheckResult", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&AgentCheckResult::refusal>("refusal", Nullable<TextCodec>{}));

JsonValue images_value(const std::vector<FileValue>& images) { return SeqOf<FileValueCodec>{}.put(images); }

// Indexed by the numeric value of AgentRole, so the order must match the enum; a role added there
// without a text here would read past the end.
constexpr std::string_view kRoles[] = {"user", "assistant", "tool"};

}  // namespace

ReadResult<AgentRunParams> agent_run_params_from_value(JsonValue value) {
  return read_with(kAgentRun, std::move(value));
}
ReadResult<ToolInvokeResult> tool_invoke_result_from_value(JsonValue value) {
  return read_with(kToolInvokeResult, std::move(value));
}
ReadResult<AgentCheckResult> agent_check_result_from_value(JsonValue value) {
  return read_with(kAgentCheck, std::move(value));
}

JsonValue agent_tool_to_value(const AgentTool& tool) { return kAgentTool.put(tool); }

JsonValue agent_tool_call_to_value(const AgentToolCall& call) { return kAgentToolCall.put(call); }

JsonValue agent_message_to_value(const AgentMessage& message) {
  // Every turn writes the whole transcript: reserving spares the map its growth.
  JsonObject out;
  // Five is the largest case: a tool message with images and a call id has role, content, images,
  // name and tool_call_id.
  out.reserve(5);
  out.emplace("role", JsonValue(kRoles[static_cast<std::size_t>(message.role)]));
  out.emplace("content", JsonValue(message.content));
  if (!message.images.empty()) out.emplace("images", images_value(message.images));
  // Without calls this writes an empty list, so the key depends on the role alone.
  if (message.role == AgentRole::assistant) out.emplace("tool_calls", seq_of(kAgentToolCall).put(message.tool_calls));
  if (message.role == AgentRole::tool) {
    out.emplace("name", JsonValue(message.name));
    // Left out when there is no id, where tool.invoke writes null.
    if (message.tool_call_id) out.emplace("tool_call_id", JsonValue(*message.tool_call_id));
  }
  return JsonValue(std::move(out));
}

JsonValue agent_run_result_to_value(const AgentRunResult& result) {
  JsonObject out;
  out.reserve(4);
  // With two alternatives, anything but AgentText must be AgentSubmitted; a third one would make
  // the std::get below throw.
  if (const auto* text = std::get_if<AgentText>(&result.outcome))
    out.emplace("text", JsonValue(text->text));
  else
    out.emplace("submitted", std::get<AgentSubmitted>(result.outcome).submitted);
  JsonList transcript;
  transcript.reserve(result.transcript.size());
  for (const AgentMessage& m : result.transcript) transcript.push_back(agent_message_to_value(m));
  out.emplace("transcript", JsonValue(std::move(transcript)));
  out.emplace("turns", JsonValue(result.turns));
  out.emplace("cost_usd", micros_to_value(result.cost));
  return JsonValue(std::move(out));
}

JsonValue tool_invoke_params_to_value(const ToolInvokeParams& params) { return kToolInvokeParams.put(params); }

JsonValue agent_check_params_to_value(const AgentCheckParams& params) { return kAgentCheckParams.put(params); }

}  // namespace zu::runtime
