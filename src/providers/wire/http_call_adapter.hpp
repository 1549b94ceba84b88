#pragma once
// The skeleton of an adapter that answers a call with one HTTP exchange: the checks every adapter
// makes first (its route refusal, the request against its capability, the key), the provider's
// request, one send through the shared transport, the provider's status policy, and the provider's
// reading of a 2xx answer. An adapter of this shape gives the request builder, the answer reader,
// its route refusal and its answer check.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "providers/keys/provider_client.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/wire/status_policy.hpp"
#include "providers/wire/text_filters.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

class HttpCallAdapter : public runtime::CallAdapter {
 public:
  // `label` heads the messages of the exchange; the policy outlives the adapter.
  HttpCallAdapter(ProviderClient client, std::string_view label, const StatusPolicy& status)
      : client_(std::move(client)), label_(label), status_(status) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) final;

 protected:
  // The request once the checks passed, or the refusal's text.
  virtual std::expected<HttpRequest, std::string> build_request(const runtime::CallInput& call) const = 0;
  // The answer of a 2xx response, or its error, its text through the filters.
  virtual runtime::ExchangeResult read_answer(const runtime::CallInput& call, HttpResponse response,
                                              const TextFilters& filters) const = 0;

  const ProviderClient& client() const { return client_; }
  std::string_view label() const { return label_; }

 private:
  ProviderClient client_;
  std::string_view label_;
  const StatusPolicy& status_;
};

// What an answer that came back whole but cannot be read gives: failed and retryable, with the
// request id the headers name and the cost the answer reported.
runtime::ProviderError unreadable_answer(const TextFilters& filters, const HttpHeaders& headers,
                                         std::string_view message, std::optional<core::Usd> cost = std::nullopt);

}  // namespace zu::providers
