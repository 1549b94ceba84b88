#pragma once
// One gateway request on the wire: sent once through the shared transport (never resent here), a
// "nothing was admitted" answer noted for the call's next attempt, and a failure classified with its
// charge settled by the billing read where the gateway left it unsettled.

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "providers/nq/nq_client.hpp"
#include "providers/transport/http_request.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_answer.hpp"
#include "runtime/calls/provider_error.hpp"

namespace zu::providers {

using NqSendResult = std::expected<HttpResponse, runtime::ProviderError>;

// The 2xx answer, or the classified error. `request` is prepared (nq_authorize).
boost::asio::awaitable<NqSendResult> nq_send(const NqClient& client, const runtime::CallInput& call,
                                             std::string_view label, HttpRequest request);

// A failed error whose charge is unsettled gets the billing read of the answer; any other passes.
boost::asio::awaitable<runtime::ProviderError> nq_settle_failure(const NqClient& client, runtime::ProviderError error,
                                                                 const HttpResponse& response);

// A 2xx answer that cannot be read: failed and retryable, with the answer's request id, its charge
// settled by the billing read.
boost::asio::awaitable<runtime::ProviderError> nq_unreadable_answer(const NqClient& client, const HttpResponse& response,
                                                                    std::string message);

// The answer's charge from the billing read of its 2xx response (none while unsettled).
boost::asio::awaitable<runtime::ProviderAnswer> nq_settle_answer(const NqClient& client, runtime::ProviderAnswer answer,
                                                                 const HttpResponse& response);

}  // namespace zu::providers
