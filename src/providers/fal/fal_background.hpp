#pragma once
// The fal background-removal adapter: `background.remove` on routes whose contract names
// `fal-run-birefnet`. The picture goes inline to the run endpoint with fixed settings, one picture
// comes back, all within 300 seconds on the provider clock.

#include <expected>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "providers/fal/fal_client.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

class FalBackgroundAdapter final : public runtime::CallAdapter {
 public:
  explicit FalBackgroundAdapter(FalClients clients) : clients_(std::move(clients)) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;
  // A PNG on "image": "the answer carries no image", or "the answer is <type>, not image/png".
  runtime::AnswerCheck check_answer(const runtime::CallInput& call,
                                    const runtime::ProviderAnswer& answer) const override;

 private:
  FalClients clients_;
};

}  // namespace zu::providers
