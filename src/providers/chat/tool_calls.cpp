/*
 * Converts tool definitions, tool calls and pictures between JSON lists, one output item for each
 * input item and in the same order. to_chat_tools validates each tool and passes its parameters
 * through strict_output_schema. tool_calls_from_chat and tool_calls_to_chat work in opposite
 * directions: the first turns arguments into an object, the second into JSON text.
 * message_picture_parts leaves the real work to two callbacks and adds the label that errors refer
 * to. On a failure the items already converted are discarded and only the error text is returned.
 */
#include "providers/chat/tool_calls.hpp"

#include "providers/chat/schema.hpp"

namespace zu::providers {

namespace {

// Empty text counts as blank too, because the loop then finds nothing to object to.
bool blank(std::string_view s) {
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) return false;
  return true;
}

// Gives null both for a missing member and for one that is not text, so callers report the two
// cases with the same message.
const core::JsonValue* text_member(const core::JsonValue& v, std::string_view name) {
  const core::JsonValue* m = v.find(name);
  return m != nullptr && m->is_text() ? m : nullptr;
}

// "^[a-z][a-z0-9_]{0,63}$"
bool is_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

std::expected<core::JsonList, std::string> to_chat_tools(const core::JsonList& tools) {
  core::JsonList out;
  out.reserve(tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const core::JsonValue& tool = tools[i];
    // Tools are numbered from 1 in messages, so the first one is "tool 1". Once the name has been
    // checked, the later messages use the name instead.
    std::string n = std::to_string(i + 1);
    if (!tool.is_object()) return std::unexpected("tool " + n + " is an object with name, description and parameters");
    const core::JsonValue* name = text_member(tool, "name");
    if (name == nullptr) return std::unexpected("tool " + n + " has no name");
    // The refused name is written as a JSON string, which quotes it and escapes control
    // characters, so odd input stays readable in the message.
    if (!is_tool_name(name->as_text()))
      return std::unexpected("tool name " + core::compact_json(*name) + " must be lower_snake_case, at most 64 characters");
    const core::JsonValue* description = text_member(tool, "description");
    if (description == nullptr || blank(description->as_text()))
      return std::unexpected("tool " + name->as_text() + " must carry a description");
    const core::JsonValue* parameters = tool.find("parameters");
    if (parameters == nullptr || !parameters->is_object())
      return std::unexpected("tool " + name->as_text() + " parameters must be a JSON Schema object");
    core::JsonObject function;
    function.insert({"name", *name});
    function.insert({"description", *description});
    // Only the strict rewrite runs here, not expand_local_refs, so a $ref inside the parameters is
    // still a $ref in the result.
    function.insert({"parameters", strict_output_schema(*parameters)});
    function.insert({"strict", core::JsonValue(true)});
    core::JsonObject wire;
    wire.insert({"type", core::JsonValue("function")});
    wire.insert({"function", core::JsonValue(std::move(function))});
    out.emplace_back(std::move(wire));
  }
  return out;
}

std::expected<core::JsonList, std::string> tool_calls_from_chat(const core::JsonList& calls) {
  core::JsonList out;
  out.reserve(calls.size());
  for (const core::JsonValue& call : calls) {
    const core::JsonValue* function = call.find("function");
    const core::JsonValue* id = text_member(call, "id");
    const core::JsonValue* name = function != nullptr ? text_member(*function, "name") : nullptr;
    // An empty id or name is refused like a missing one.
    if (function == nullptr || !function->is_object() || id == nullptr || id->as_text().empty() || name == nullptr ||
        name->as_text().empty())
      return std::unexpected(std::string("returned a tool call without an id or name"));
    const core::JsonValue* arguments = function->find("arguments");
    if (arguments == nullptr) return std::unexpected(std::string("returned a tool call without arguments"));
    core::JsonValue parsed;
    // Arguments may come as JSON text or as an object already, and both end up as an object. Text
    // such as "[1]" parses but is refused, because it is not an object.
    if (arguments->is_text()) {
      // Empty text is read as "{}", so a call that passes no arguments gives an empty object
      // instead of a parse error.
      std::string_view text = arguments->as_text().empty() ? std::string_view("{}") : std::string_view(arguments->as_text());
      auto value = core::parse_json(text);
      if (!value) return std::unexpected(std::string("returned invalid JSON tool arguments"));
      if (!value->is_object()) return std::unexpected(std::string("returned non-object tool arguments"));
      parsed = std::move(*value);
    } else if (arguments->is_object()) {
      parsed = *arguments;
    } else {
      return std::unexpected(std::string("returned a tool call without arguments"));
    }
    core::JsonObject item;
    item.insert({"id", *id});
    item.insert({"name", *name});
    item.insert({"arguments", std::move(parsed)});
    out.emplace_back(std::move(item));
  }
  return out;
}

std::expected<core::JsonList, std::string> tool_calls_to_chat(const core::JsonList& calls) {
  core::JsonList out;
  out.reserve(calls.size());
  for (const core::JsonValue& call : calls) {
    if (!call.is_object()) return std::unexpected(std::string("a tool call is an object with id, name and arguments"));
    const core::JsonValue* id = text_member(call, "id");
    if (id == nullptr || id->as_text().empty()) return std::unexpected(std::string("a tool call without an id cannot be sent"));
    const core::JsonValue* name = text_member(call, "name");
    if (name == nullptr) return std::unexpected(std::string("a tool call's name is text"));
    const core::JsonValue* arguments = call.find("arguments");
    std::string text;
    // Missing or null arguments are sent as the text "{}", which tool_calls_from_chat reads back
    // as an empty object.
    if (arguments == nullptr || arguments->is_null()) {
      text = "{}";
    } else if (arguments->is_object()) {
      text = core::compact_json(*arguments);
    } else if (arguments->is_text()) {
      // Text is forwarded as it stands, without being parsed, so its JSON is not checked in this
      // direction.
      text = arguments->as_text();
    } else {
      return std::unexpected(std::string("a tool call's arguments are JSON text or an object"));
    }
    core::JsonObject function;
    function.insert({"name", *name});
    // The arguments go out as a JSON string, not a nested object: {"a": 1} becomes text whose
    // quotes are escaped once the whole request is written.
    function.insert({"arguments", core::JsonValue(std::move(text))});
    core::JsonObject wire;
    wire.insert({"id", *id});
    wire.insert({"type", core::JsonValue("function")});
    wire.insert({"function", core::JsonValue(std::move(function))});
    out.emplace_back(std::move(wire));
  }
  return out;
}

// Resolves each reference and hands the result straight to build, so a failing picture stops the
// loop before later ones are resolved. An empty list gives an empty list of parts.
std::expected<core::JsonList, std::string> message_picture_parts(const core::JsonList& pictures, std::size_t message_position,
                                                                const PictureResolver& resolve, const std::string& detail,
                                                                const ImagePartBuilder& build) {
  core::JsonList parts;
  parts.reserve(pictures.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // Both positions count from 0, unlike the tool numbers above: the second picture of
    // message_position 2 is "messages[2].images[1]".
    std::string label = "messages[" + std::to_string(message_position) + "].images[" + std::to_string(i) + "]";
    auto picture = resolve(pictures[i], label);
    if (!picture) return std::unexpected(std::move(picture).error());
    parts.push_back(build(std::move(*picture), detail));
  }
  return parts;
}

}  // namespace zu::providers
