#pragma once
// What the OpenRouter chat adapters share: their request to `chat/completions`, the refusal before
// sending, and the reading of the answer's envelope (the first choice's message and the usage cost).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "providers/keys/provider_client.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/http_call_adapter.hpp"
#include "providers/wire/text_filters.hpp"
#include "runtime/calls/provider_error.hpp"

namespace zu::providers {

inline constexpr std::uint64_t kOpenRouterBodyLimit = 200ULL * 1024 * 1024;
inline constexpr std::uint64_t kChatAnswerCap = 16ULL * 1024 * 1024;

// POST <base>/chat/completions with the body, the time-out and the 16 MiB answer cap.
HttpRequest openrouter_chat_request(const ProviderClient& client, RequestCredential credential, core::JsonValue body,
                                    std::chrono::seconds timeout);

// OpenRouter's reported cost of an answer's `usage`.
std::optional<core::Usd> openrouter_cost(const core::JsonValue* usage);

struct ChatAnswer {
  core::JsonObject message;  // the first choice's
  std::optional<core::Usd> cost;
  HttpHeaders headers;
};

// Sends the request and reads the envelope with the adapter's label.
boost::asio::awaitable<std::expected<ChatAnswer, runtime::ProviderError>> openrouter_chat_exchange(
    const ProviderClient& client, std::string_view label, HttpRequest request);

}  // namespace zu::providers
