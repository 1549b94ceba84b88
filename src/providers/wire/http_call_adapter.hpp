#pragma once
// The skeleton of an adapter that answers a call with one HTTP exchange: the checks every adapter
// makes first (its route, the request against its capability, the key), the provider's request,
// one send through the shared transport, the provider's status policy, and the provider's reading
// of a 2xx answer. An adapter of this shape gives its terms, the request builder, the answer reader
// and its answer check.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "providers/keys/provider_client.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/wire/route_contract.hpp"
#include "providers/wire/status_policy.hpp"
#include "providers/wire/text_filters.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

// The routes an adapter serves: one of its capabilities, of its provider where it names one, whose
// contract names the adapter (or none) and its behaviour as `behavior_match` says (or none).
struct HttpCallRoute {
  std::vector<std::string_view> capabilities;
  std::string_view provider = {};
  std::string_view adapter;
  BehaviorMatch behavior_match = BehaviorMatch::Unread;
  core::JsonValue behavior = {};  // for SameValue
};

struct HttpCallTerms {
  std::string_view label;  // heads the messages of the exchange
  HttpCallRoute route;
  const StatusPolicy& status;  // outlives the adapter
};

class HttpCallAdapter : public runtime::CallAdapter {
 public:
  HttpCallAdapter(ProviderClient client, HttpCallTerms terms) : client_(std::move(client)), terms_(std::move(terms)) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) final;
  // "<model>@<provider> is not a <capability> route this adapter serves" for a route it does not serve.
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const final;

 protected:
  // The request once the checks passed, or the refusal's text.
  virtual std::expected<HttpRequest, std::string> build_request(const runtime::CallInput& call) const = 0;
  // The answer of a 2xx response, or its error, its text through the filters.
  virtual runtime::ExchangeResult read_answer(const runtime::CallInput& call, HttpResponse response,
                                              const TextFilters& filters) const = 0;

  const ProviderClient& client() const { return client_; }

 private:
  ProviderClient client_;
  HttpCallTerms terms_;
};

// What an answer that came back whole but cannot be read gives: failed and retryable, with the
// request id the headers name and the cost the answer reported.
runtime::ProviderError unreadable_answer(const TextFilters& filters, const HttpHeaders& headers,
                                         std::string_view message, std::optional<core::Usd> cost = std::nullopt);

}  // namespace zu::providers
