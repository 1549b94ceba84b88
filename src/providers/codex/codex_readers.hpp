#pragma once
// Readers of the JSON-RPC messages the user's Codex program sends back, and the interrupt request sent
// to it. Every text from Codex that may reach a message passes a narrow identifier test first.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json.hpp"
#include "runtime/calls/provider_answer.hpp"

namespace zu::providers {

struct CodexRequest {
  core::JsonValue id;
};
struct CodexNotification {
  std::string method;
  core::JsonValue params;  // null when absent
};
struct CodexResponse {
  std::uint64_t id = 0;
  // The result (null when absent), or the error's code (0 when missing or no signed 64-bit integer).
  std::variant<core::JsonValue, std::int64_t> outcome;
};
// A message with neither method nor id that carries an error: Codex could not read a request.
struct CodexFault {
  std::string message;
};
struct CodexIgnored {};

using CodexMessage = std::variant<CodexRequest, CodexNotification, CodexResponse, CodexFault, CodexIgnored>;

CodexMessage classify_codex_message(const core::JsonObject& message);

// The version in the initialize answer's userAgent ("codex_cli_rs/0.20.1 ..." gives "0.20.1").
std::optional<std::string> codex_version(const core::JsonValue& initialize);
// Success only for an account signed in with ChatGPT; otherwise what the user must do.
std::expected<void, std::string> check_codex_account(const core::JsonValue& account_read);
// The totals of a thread/tokenUsage/updated notification; none without an input count.
std::optional<runtime::TokenUsage> codex_token_usage(const core::JsonValue& params);
// The bytes of a finished imageGeneration item, or why there are none.
std::expected<std::string, std::string> codex_turn_image(const core::JsonValue& item);

struct CodexUsageLimit {
  std::optional<std::int64_t> resets_at;  // unix seconds
};
// Whether an item's failure or a JSON-RPC error says the usage limit is reached.
std::optional<CodexUsageLimit> codex_usage_limit_error(const core::JsonValue* failure, const core::JsonValue* error);

// 1 to 60 ASCII letters, digits, ".", "_" or "-".
std::optional<std::string> codex_model_name(std::string_view text);
// The text when it is 1 to 40 ASCII letters, digits or "_"; otherwise "unknown".
std::string is_short_identifier(std::string_view text);

// {"jsonrpc": "2.0", "id": "interrupt-<turn id>", "method": "turn/interrupt", "params": {...}}.
core::JsonValue codex_interrupt_turn(std::string_view thread_id, std::string_view turn_id);

}  // namespace zu::providers
