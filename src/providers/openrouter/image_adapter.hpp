#pragma once
// The OpenRouter image adapter of `image.generate` and `image.edit`: one JSON exchange with the
// `images` endpoint, input pictures inline as data URLs, one picture back as base64 with the usage
// cost, which also rides on every failure after a successful exchange.

#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "providers/keys/provider_client.hpp"
#include "providers/wire/http_call_adapter.hpp"

namespace zu::providers {

inline constexpr std::uint64_t kImageAnswerCap = 64ULL * 1024 * 1024;

class OpenRouterImageAdapter final : public HttpCallAdapter {
 public:
  // The request body limit is a parameter so tests can reach it without 200 MiB of pictures.
  explicit OpenRouterImageAdapter(ProviderClient client, std::uint64_t body_limit = 200ULL * 1024 * 1024);
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override;

 private:
  std::expected<HttpRequest, std::string> build_request(const runtime::CallInput& call) const override;
  runtime::ExchangeResult read_answer(const runtime::CallInput& call, HttpResponse response,
                                      const TextFilters& filters) const override;

  std::uint64_t body_limit_;
};

}  // namespace zu::providers
