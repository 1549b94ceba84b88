#pragma once
// The gateway's two chat adapters over chat/completions, one exchange per call: an agent turn
// (`agent.turn`, text and tool calls back to the caller, which runs the tools) and structured output
// (`structured.generate`, a JSON value checked against the call's schema). Messages, tools and
// pictures come from the chat model; the answer's usage and the gateway's charge are added.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/nq/nq_client.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

inline constexpr std::uint64_t kNqChatBodyLimit = 20ULL * 1024 * 1024;

// What a gateway chat route's contract asks for.
struct NqChatTerms {
  std::optional<std::string> image_detail;      // auto, low, high
  std::optional<std::string> reasoning_effort;  // none, minimal, low, medium, high, xhigh
  bool pictures_unchanged = false;              // structured only
};

std::expected<NqChatTerms, std::string> nq_chat_terms(const runtime::CallInput& call, std::string_view capability,
                                                      std::string_view adapter, bool pictures_allowed);

// POST <base>/chat/completions with the body, the time-out and a 16 MiB answer cap, authorized; "request
// body exceeds 20 MiB" when the body's text is longer than the limit.
std::expected<HttpRequest, std::string> nq_chat_request(const NqClient& client, const runtime::CallInput& call,
                                                        core::JsonValue body, std::chrono::seconds timeout,
                                                        std::uint64_t body_limit = kNqChatBodyLimit);

enum class NqChatKind : unsigned char { AgentTurn, Structured };

class NqChatAdapter final : public runtime::CallAdapter {
 public:
  NqChatAdapter(NqClient client, NqChatKind kind, std::uint64_t body_limit = kNqChatBodyLimit)
      : client_(std::move(client)), kind_(kind), body_limit_(body_limit) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override;
  // The gateway admits every request under its idempotency key.
  bool recognises_resends() const override { return true; }
  std::uint32_t renewals(const runtime::CallInput& call) const override { return nq_renewals(client_, call); }
  // Structured output against the call's schema; an agent turn is accepted as it is.
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  NqClient client_;
  NqChatKind kind_;
  std::uint64_t body_limit_;
};

}  // namespace zu::providers
