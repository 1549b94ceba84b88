/*
 * Reads the message of a chat answer into the value its caller wants. parse_tool_calls pairs the
 * message text with the converted tool calls; parse_structured_content takes a ready object or
 * parses the text as JSON, then passes it through unwrap. unwrap and unwrap_enveloped call each
 * other to remove envelopes at every level they reach. usage_cost stands apart and copies the
 * usage figures that are present.
 */
#include "providers/chat/chat_answers.hpp"

#include "core/text/unicode_space.hpp"
#include "providers/chat/tool_calls.hpp"

namespace zu::providers {

namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;

// Content is either one text or a list of parts. Parts of type "text" are joined with nothing
// between them and others are skipped; missing or otherwise shaped content gives an empty text,
// not an error.
std::string answer_message_text(const JsonObject& message) {
  auto it = message.find("content");
  if (it == message.end()) return {};
  const JsonValue& content = it->second;
  if (content.is_text()) return content.as_text();
  std::string text;
  if (content.is_list()) {
    for (const JsonValue& part : content.as_list()) {
      const JsonValue* type = part.find("type");
      const JsonValue* piece = part.find("text");
      if (type != nullptr && type->is_text() && type->as_text() == "text" && piece != nullptr && piece->is_text())
        text += piece->as_text();
    }
  }
  return text;
}

bool has_completion_state(const JsonValue& value) { return value.is_object() && value.find("completionState") != nullptr; }

// Recursive: values come from the JSON reader, which bounds their depth.
JsonValue unwrap(JsonValue value);

// The caller must have checked has_completion_state, because the lookup below is dereferenced
// untested.
JsonValue unwrap_enveloped(JsonValue value) {
  JsonObject& object = value.as_object();
  const JsonValue& state = object.find("completionState")->second;
  auto entries = object.find("entries");
  // Only `entries` depends on the state being "complete"; otherwise `items` and then `value` are
  // tried.
  if (state.is_text() && state.as_text() == "complete" && entries != object.end() && entries->second.is_list()) {
    // Each entry must be a pair that starts with a text. One misfit leaves the whole envelope as
    // it came, so nothing is moved out before all have passed.
    bool shaped = true;
    for (const JsonValue& entry : entries->second.as_list())
      shaped = shaped && entry.is_list() && entry.as_list().size() == 2 && entry.as_list()[0].is_text();
    if (shaped) {
      JsonObject out;
      for (JsonValue& entry : entries.value().as_list()) {
        JsonList& pair = entry.as_list();
        // {"completionState": "complete", "entries": [["a", 1], ["b", 2]]} becomes {"a": 1, "b":
        // 2}. When a key repeats, the later value wins.
        out.insert_or_assign(std::move(pair[0].as_text()), unwrap(std::move(pair[1])));
      }
      return out;
    }
    return value;
  }
  if (auto items = object.find("items"); items != object.end() && items->second.is_list()) {
    JsonList out = std::move(items.value().as_list());
    for (JsonValue& element : out) element = unwrap(std::move(element));
    return out;
  }
  // The inner value may be an envelope itself, so it goes through unwrap again.
  if (auto inner = object.find("value"); inner != object.end()) return unwrap(std::move(inner.value()));
  return value;
}

JsonValue unwrap(JsonValue value) {
  if (value.is_text()) {
    std::string_view text = core::trim_unicode_space(value.as_text());
    // The first character is tested so that ordinary texts are not parsed. A text is replaced only
    // when it parses to an object with a completionState; any other, even valid JSON, is returned
    // with its spaces intact.
    if (!text.empty() && text.front() == '{') {
      if (auto parsed = core::parse_json(text); parsed && has_completion_state(*parsed)) return unwrap(std::move(*parsed));
    }
    return value;
  }
  if (value.is_list()) {
    for (JsonValue& element : value.as_list()) element = unwrap(std::move(element));
    return value;
  }
  if (value.is_object()) {
    if (has_completion_state(value)) return unwrap_enveloped(std::move(value));
    // Values are replaced in place, so the keys and their order stay.
    for (auto it = value.as_object().begin(); it != value.as_object().end(); ++it) it.value() = unwrap(std::move(it.value()));
    return value;
  }
  return value;
}

}  // namespace

std::expected<JsonValue, std::string> parse_tool_calls(const JsonObject& message) {
  std::string text = answer_message_text(message);
  JsonList calls;
  // Absent or null tool calls give an empty list, so the result has both members either way.
  if (auto it = message.find("tool_calls"); it != message.end() && !it->second.is_null()) {
    if (!it->second.is_list()) return std::unexpected(std::string("returned malformed tool calls"));
    auto read = tool_calls_from_chat(it->second.as_list());
    if (!read) return std::unexpected(std::move(read).error());
    calls = std::move(*read);
  }
  JsonObject out;
  out.insert({"text", std::move(text)});
  out.insert({"tool_calls", std::move(calls)});
  return out;
}

std::expected<JsonValue, std::string> parse_structured_content(const JsonObject& message) {
  // A `parsed` member that is not an object, such as null, is passed over and the content text is
  // read instead.
  if (auto parsed = message.find("parsed"); parsed != message.end() && parsed->second.is_object())
    return unwrap_structured_value(parsed->second);
  std::string text = answer_message_text(message);
  if (core::trim_unicode_space(text).empty()) return std::unexpected(std::string("returned empty content"));
  auto value = core::parse_json(core::trim_unicode_space(text));
  if (!value) return std::unexpected(std::string("returned invalid JSON content"));
  return unwrap_structured_value(std::move(*value));
}

JsonValue unwrap_structured_value(JsonValue value) { return unwrap(std::move(value)); }

// Only `billing` is certain to be there. An absent count is left out rather than written as zero,
// so a reader can tell unknown from none.
JsonValue usage_cost(const runtime::TokenUsage& usage, bool billed_by_plan) {
  JsonObject out;
  out.insert({"billing", billed_by_plan ? "plan" : "dollars"});
  if (usage.runtime) out.insert({"runtime", *usage.runtime});
  if (usage.agent_model) out.insert({"agent_model", *usage.agent_model});
  if (usage.input_tokens) out.insert({"input_tokens", *usage.input_tokens});
  if (usage.cached_input_tokens) out.insert({"cached_input_tokens", *usage.cached_input_tokens});
  if (usage.output_tokens) out.insert({"output_tokens", *usage.output_tokens});
  return out;
}

}  // namespace zu::providers
