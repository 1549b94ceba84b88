#pragma once
// The OpenRouter call adapters of the chat endpoint: structured output (`structured.generate`, a
// JSON value that follows the call's schema), one agent turn (`agent.turn`, text and tool calls), and
// music (`music.generate`, one MP3 from a streamed or whole answer).

#include <cstdint>
#include <optional>
#include <string>

#include "providers/keys/provider_client.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

inline constexpr std::uint64_t kMusicAnswerCap = 128ULL * 1024 * 1024;

class OpenRouterStructuredAdapter final : public runtime::CallAdapter {
 public:
  explicit OpenRouterStructuredAdapter(ProviderClient client, std::uint64_t body_limit = 200ULL * 1024 * 1024)
      : client_(std::move(client)), body_limit_(body_limit) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override;
  // The answer's `json` value against the schema as the call gave it.
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  ProviderClient client_;
  std::uint64_t body_limit_;
};

// Accepts every answer.
class OpenRouterAgentAdapter final : public runtime::CallAdapter {
 public:
  explicit OpenRouterAgentAdapter(ProviderClient client, std::uint64_t body_limit = 200ULL * 1024 * 1024)
      : client_(std::move(client)), body_limit_(body_limit) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  ProviderClient client_;
  std::uint64_t body_limit_;
};

class OpenRouterMusicAdapter final : public runtime::CallAdapter {
 public:
  explicit OpenRouterMusicAdapter(ProviderClient client, std::uint64_t body_limit = 200ULL * 1024 * 1024)
      : client_(std::move(client)), body_limit_(body_limit) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override;
  // The audio is there and its bytes carry its declared type's signature.
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  ProviderClient client_;
  std::uint64_t body_limit_;
};

}  // namespace zu::providers
