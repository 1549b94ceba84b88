/*
 * Runs one provider call from checks to answer, with the provider's own parts supplied by
 * build_request and read_answer. Each stage ends the call on failure, so nothing is sent for a
 * refused call and read_answer sees only a response that read_outcome accepted.
 */
#include "providers/wire/http_call_adapter.hpp"

#include <algorithm>

#include "providers/transport/transport.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/error_body.hpp"

namespace zu::providers {

// `call` is held by reference and read again after the send, so the caller must keep it and the
// adapter alive until the awaitable finishes.
boost::asio::awaitable<runtime::ExchangeResult> HttpCallAdapter::call(const runtime::CallInput& call) {
  const TextFilters filters = text_filters(client_.redactor);
  if (auto checked = check_call(call, route_refusal(call), client_); !checked)
    co_return std::unexpected(runtime::refused_error(filters.finish(checked.error())));
  auto request = build_request(call);
  if (!request) co_return std::unexpected(runtime::refused_error(filters.finish(request.error())));
  SendOutcome outcome = co_await send_awaitable(*client_.transport, std::move(*request));
  auto response = read_outcome(terms_.status, filters, terms_.label, std::move(outcome));
  if (!response) co_return std::unexpected(std::move(response).error());
  co_return read_answer(call, std::move(*response), filters);
}

std::optional<std::string> HttpCallAdapter::route_refusal(const runtime::CallInput& call) const {
  const HttpCallRoute& route = terms_.route;
  // An empty provider matches any provider, but an empty capability list serves nothing.
  const bool served =
      std::find(route.capabilities.begin(), route.capabilities.end(), call.capability) != route.capabilities.end() &&
      (route.provider.empty() || call.route.provider == route.provider) &&
      !contract_refusal(call.route.contract,
                        {.adapter = route.adapter, .behavior_match = route.behavior_match, .behavior = route.behavior});
  if (served) return std::nullopt;
  return route_mismatch_error(call, call.capability);
}

// The request id is appended before the filters run, so it is filtered together with the message.
runtime::ProviderError unreadable_answer(const TextFilters& filters, const HttpHeaders& headers,
                                         std::string_view message, std::optional<core::Usd> cost) {
  return runtime::ProviderError{
      runtime::ProviderError::Failed{filters.finish(append_request_id(std::string(message), headers)), true, false, cost}};
}

}  // namespace zu::providers
