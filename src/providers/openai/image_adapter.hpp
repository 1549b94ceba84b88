#pragma once
// The OpenAI image adapter of `image.generate` (a JSON request to images/generations) and
// `image.edit` (a multipart form with the input pictures to images/edits): one picture back as
// base64, no cost and no token usage reported.

#include <optional>
#include <string>

#include "providers/keys/provider_client.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/wire/http_call_adapter.hpp"

namespace zu::providers {

class OpenAiImageAdapter final : public HttpCallAdapter {
 public:
  explicit OpenAiImageAdapter(ProviderClient client);
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override;

 private:
  std::expected<HttpRequest, std::string> build_request(const runtime::CallInput& call) const override;
  runtime::ExchangeResult read_answer(const runtime::CallInput& call, HttpResponse response,
                                      const TextFilters& filters) const override;
};

// One adapter under image.generate and image.edit of provider "openai".
void register_openai(ProviderRegistry& registry, const ProviderSetup& setup);

}  // namespace zu::providers
