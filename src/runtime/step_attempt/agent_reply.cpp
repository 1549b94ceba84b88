/*
 * Turns the JSON of a model's reply into typed text and tool calls, and a call read this way into
 * its transcript form. Reading stops at the first member of the wrong type, and the message names
 * where it was found. The check runs the same reader and drops the result, so both accept exactly
 * the same replies.
 */
#include "runtime/step_attempt/agent_reply.hpp"

#include <string_view>

namespace zu::runtime {

namespace {

const core::JsonValue* member(const core::JsonObject& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

// The index counts from zero, so a fault in the second call is reported at "tool_calls[1]".
std::string at(std::size_t i) { return "tool_calls[" + std::to_string(i) + "]"; }

}  // namespace

std::expected<AgentReply, std::string> read_agent_reply(const core::JsonValue& data) {
  if (!data.is_object()) return std::unexpected("the reply is not an object");
  const core::JsonObject& object = data.as_object();
  AgentReply reply;
  // An absent or null text leaves the empty string, so a reply made of tool calls alone is
  // accepted.
  if (const core::JsonValue* text = member(object, "text"); text && !text->is_null()) {
    if (!text->is_text()) return std::unexpected("text is not a string");
    reply.text = text->as_text();
  }
  const core::JsonValue* calls = member(object, "tool_calls");
  if (!calls || calls->is_null()) return reply;
  if (!calls->is_list()) return std::unexpected("tool_calls is not a list");
  const core::JsonList& list = calls->as_list();
  reply.calls.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) return std::unexpected(at(i) + " is not an object");
    const core::JsonObject& call = list[i].as_object();
    ReplyToolCall read;
    // An id given as null is kept as a JSON null; an absent id leaves the optional empty.
    if (const core::JsonValue* id = member(call, "id")) {
      if (!id->is_null() && !id->is_text()) return std::unexpected(at(i) + ".id is not a string");
      read.id = *id;
    }
    const core::JsonValue* name = member(call, "name");
    if (!name || !name->is_text()) return std::unexpected(at(i) + " has no name");
    read.name = name->as_text();
    // Absent arguments read as an empty object, but an explicit null is refused here, unlike a
    // null text or tool_calls.
    if (const core::JsonValue* arguments = member(call, "arguments")) {
      if (!arguments->is_object()) return std::unexpected(at(i) + ".arguments is not an object");
      read.arguments = arguments->as_object();
    }
    reply.calls.push_back(std::move(read));
  }
  return reply;
}

std::expected<void, std::string> parse_agent_reply(const core::JsonValue& data) {
  auto reply = read_agent_reply(data);
  if (!reply) return std::unexpected(R"(the reply is not {"text", "tool_calls"}: )" + reply.error());
  return {};
}

AgentToolCall transcript_tool_call(const ReplyToolCall& call) {
  return AgentToolCall{call.id, call.name, core::canonical_json(core::JsonValue(call.arguments))};
}

}  // namespace zu::runtime
