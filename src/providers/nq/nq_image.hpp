#pragma once
// The gateway's image adapter of `image.generate` (JSON to images/generations) and `image.edit` (a
// multipart form to images/edits, the picture to edit and up to 15 references as image[] files):
// one base64 picture back, its charge from the billing read. One instance serves both capabilities.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "providers/nq/nq_client.hpp"
#include "providers/transport/multipart.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

// The picture of a 2xx answer of images/generations or images/edits: the output "image", its media
// type what the bytes are ("application/octet-stream" when they are no known picture), or the text
// that refuses the body.
std::expected<runtime::ProviderAnswer, std::string> nq_image_answer(std::string_view body);

// The answer's "image" against the request's size and background.
runtime::AnswerCheck nq_image_output_check(const runtime::CallInput& call, const runtime::ProviderAnswer& answer);

// POST <base>/images/edits with the parts, 630 s and a 64 MiB answer cap, authorized for the call.
HttpRequest nq_edit_request(const NqClient& client, const runtime::CallInput& call, std::vector<FormPart> parts);

class NqImageAdapter final : public runtime::CallAdapter {
 public:
  explicit NqImageAdapter(NqClient client) : client_(std::move(client)) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override;
  // The gateway admits every request under its idempotency key.
  bool recognises_resends() const override { return true; }
  std::uint32_t renewals(const runtime::CallInput& call) const override { return nq_renewals(client_, call); }
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override {
    return nq_image_output_check(call, answer);
  }
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  NqClient client_;
};

}  // namespace zu::providers
