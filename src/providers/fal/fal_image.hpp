#pragma once
// The fal image adapter: `image.generate` and `image.edit` on routes whose contract names
// `zu-fal-image-v1`. One JSON request to the run endpoint, an answer describing exactly one picture,
// and the picture taken in, all within 600 seconds on the provider clock.

#include <expected>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "providers/fal/fal_client.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

// The checked request body (members in the order fal reads them), or the refusal's text. The route,
// request and key checks come first.
std::expected<core::JsonValue, std::string> fal_image_body(const runtime::CallInput& call,
                                                           const FalClients& clients);

class FalImageAdapter final : public runtime::CallAdapter {
 public:
  explicit FalImageAdapter(FalClients clients) : clients_(std::move(clients)) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override;
  runtime::AnswerCheck check_answer(const runtime::CallInput& call,
                                    const runtime::ProviderAnswer& answer) const override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  FalClients clients_;
};

}  // namespace zu::providers
