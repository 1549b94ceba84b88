#pragma once
// The message of a chat-completions answer read into the output of the two text capabilities (an
// agent turn's text and tool calls; a structured call's JSON value, out of the envelopes some models
// wrap it in), and the usage record the call layer keeps with every paid call.

#include <expected>
#include <string>

#include "core/json/json.hpp"
#include "runtime/calls/provider_adapter.hpp"
#include "runtime/calls/provider_answer.hpp"

namespace zu::providers {

// {text, tool_calls}; failures begin with "returned" so the adapter can put its label in front.
std::expected<core::JsonValue, std::string> parse_tool_calls(const core::JsonObject& message);
// The JSON value of `parsed` (an object) or of the content text.
std::expected<core::JsonValue, std::string> parse_structured_content(const core::JsonObject& message);
// Undoes {"completionState", "entries" | "items" | "value"} envelopes, also inside texts; never fails.
core::JsonValue unwrap_structured_value(core::JsonValue value);

// {billing, runtime, agent_model, input_tokens, cached_input_tokens, output_tokens}, the absent left
// out; billing is "plan" or "dollars".
core::JsonValue usage_cost(const runtime::TokenUsage& usage, bool billed_by_plan);

}  // namespace zu::providers
