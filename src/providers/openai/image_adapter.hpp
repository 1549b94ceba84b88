#pragma once
// The OpenAI image adapter of `image.generate` (a JSON request to images/generations) and
// `image.edit` (a multipart form with the input pictures to images/edits): one picture back as
// base64, no cost and no token usage reported.

#include <optional>
#include <string>
#include <string_view>

#include "providers/keys/provider_client.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

class OpenAiImageAdapter final : public runtime::CallAdapter {
 public:
  explicit OpenAiImageAdapter(ProviderClient client) : client_(std::move(client)) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override;
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  ProviderClient client_;
};

// One adapter under image.generate and image.edit of provider "openai".
void register_openai(ProviderRegistry& registry, const ProviderSetup& setup);

}  // namespace zu::providers
