#pragma once
// What the gateway charged for a request: from the answer's billing headers at once, else by polling
// the request's billing document for up to 30 seconds (reads at about 1, 3, 7, 15 and 23 s). The read
// never fails a call: every problem leaves the charge unsettled.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "providers/nq/nq_client.hpp"
#include "providers/transport/http_request.hpp"

namespace zu::providers {

// Mills as decimal text, times 1000 exactly, a fraction of a micro-dollar rounded up; none for a text
// off the mills pattern or too large.
std::optional<core::Usd> nq_charged_mills(std::string_view text);

// x-nq-billing-status "settled" (any case) with x-nq-charged-mills an amount; values trimmed.
std::optional<core::Usd> nq_header_billing(const HttpResponse& response);
// The id of the first x-nq-billing-url, "/v1/requests/<id>/billing" once trimmed.
std::optional<std::string> nq_billing_request_id(const HttpResponse& response);

struct NqBillingVerdict {
  enum class State : unsigned char { Settled, NotYet, GiveUp };
  State state = State::GiveUp;
  core::Usd amount{};  // when settled
};
// The billing document of `id`.
NqBillingVerdict nq_body_billing(const core::JsonObject& document, std::string_view id);

// The settled charge of a response, or none while unsettled. Sleeps on the client's clock.
boost::asio::awaitable<std::optional<core::Usd>> nq_read_billing(const NqClient& client, const HttpResponse& response);

}  // namespace zu::providers
