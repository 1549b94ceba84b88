/*
 * Finds out what a gateway request was charged, first from the response headers and otherwise by
 * polling the billing endpoint. nq_read_billing drives this: it takes the request id from a
 * header, reads the endpoint with growing delays, and lets nq_body_billing decide whether to stop
 * with an amount, stop without one or ask again. An empty result means that the charge is unknown,
 * not that it is zero.
 */
#include "providers/nq/nq_billing.hpp"

#include <algorithm>
#include <chrono>

#include "core/text/ascii.hpp"
#include "providers/nq/nq_patterns.hpp"
#include "providers/transport/transport.hpp"
#include "providers/wire/decimal_amount.hpp"
#include "providers/wire/json_response.hpp"

namespace zu::providers {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kBillingPrefix = "/v1/requests/";
constexpr std::string_view kBillingSuffix = "/billing";
constexpr std::uint64_t kBillingAnswerCap = 1024 * 1024;

std::optional<std::string_view> trimmed_header(const HttpResponse& response, std::string_view name) {
  auto value = response_header(response, name);
  if (!value) return std::nullopt;
  return core::trim_ascii_space(*value);
}

}  // namespace

std::optional<core::Usd> nq_charged_mills(std::string_view text) {
  if (!nq_mills_text(text)) return std::nullopt;
  // A mill is a thousandth of a dollar, or 1000 millionths, hence the factor.
  auto micros = parse_decimal_amount(text, 1000);
  if (!micros) return std::nullopt;
  return core::Usd{*micros};
}

std::optional<core::Usd> nq_header_billing(const HttpResponse& response) {
  auto status = trimmed_header(response, "x-nq-billing-status");
  if (!status || !core::ascii_iequal(*status, "settled")) return std::nullopt;
  auto mills = trimmed_header(response, "x-nq-charged-mills");
  if (!mills) return std::nullopt;
  return nq_charged_mills(*mills);
}

std::optional<std::string> nq_billing_request_id(const HttpResponse& response) {
  auto url = trimmed_header(response, "x-nq-billing-url");
  // Prefix and suffix take 13 and 8 characters, so a real match needs at least 21. The
  // 20-character "/v1/requests/billing" passes both tests by sharing one slash, and the length
  // subtraction below would then wrap around.
  if (!url || url->size() <= 20 || !url->starts_with(kBillingPrefix) || !url->ends_with(kBillingSuffix))
    return std::nullopt;
  std::string_view id = url->substr(kBillingPrefix.size(), url->size() - kBillingPrefix.size() - kBillingSuffix.size());
  if (!nq_request_id_text(id)) return std::nullopt;
  return std::string(id);
}

NqBillingVerdict nq_body_billing(const core::JsonObject& document, std::string_view id) {
  using State = NqBillingVerdict::State;
  auto billing = document.find("billing");
  if (billing == document.end()) return {State::NotYet};
  // An answer that names another request ends the polling, whatever its billing part says; a
  // missing request_id is accepted.
  if (auto request = document.find("request_id"); request != document.end())
    if (!request->second.is_text() || request->second.as_text() != id) return {State::GiveUp};
  if (!billing->second.is_object()) return {State::NotYet};
  const core::JsonValue* status = billing->second.find("status");
  if (status == nullptr || !status->is_text()) return {State::GiveUp};
  if (status->as_text() == "reserved" || status->as_text() == "pending") return {State::NotYet};
  // A settled status without a usable charged_mills text falls through to GiveUp, so no amount is
  // made up.
  if (status->as_text() == "settled")
    if (const core::JsonValue* mills = billing->second.find("charged_mills"); mills != nullptr && mills->is_text())
      if (auto amount = nq_charged_mills(mills->as_text())) return {State::Settled, *amount};
  return {State::GiveUp};
}

boost::asio::awaitable<std::optional<core::Usd>> nq_read_billing(const NqClient& client, const HttpResponse& response) {
  if (auto charged = nq_header_billing(response)) co_return charged;
  const std::optional<std::string> id = nq_billing_request_id(response);
  if (!id || !require_key(client.provider)) co_return std::nullopt;
  const runtime::CallClock& clock = *client.clock;
  const nanoseconds deadline = clock.now() + seconds(30);
  nanoseconds delay = seconds(1);
  // Only the id comes from the header; the address is built on the client's own base URL.
  const std::string url = join_endpoint(client.provider, "requests/" + *id + "/billing");
  // The delay doubles from 1 second up to 8. If the reads took no time they would fall at 1, 3, 7,
  // 15 and 23 seconds; the next, at 31, would pass the 30-second deadline, so polling ends without
  // waiting for it.
  for (;; delay = std::min<nanoseconds>(delay * 2, seconds(8))) {
    if (clock.now() + delay > deadline) co_return std::nullopt;
    co_await runtime::sleep_on(clock, delay);
    // The sleep may overrun, so the time left is measured again; it also limits the request's
    // timeout.
    const nanoseconds remaining = deadline - clock.now();
    if (remaining <= nanoseconds::zero()) co_return std::nullopt;
    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = url;
    request.timeout = std::min<nanoseconds>(remaining, seconds(30));
    request.max_response_bytes = kBillingAnswerCap;
    request = request_with_credential(std::move(request), nq_credential(client));
    SendOutcome outcome = co_await send_awaitable(*client.provider.transport, std::move(request));
    if (!outcome) {
      // A request rejected as invalid before it was sent would fail the same way again; other
      // transport errors are retried until the deadline.
      if (outcome.error().kind == TransportErrorKind::Invalid && !outcome.error().sent) co_return std::nullopt;
      continue;
    }
    const std::uint16_t status = outcome->status;
    if (status >= 200 && status <= 299) {
      auto document = parse_json_object_response(outcome->body, "NQ billing read");
      // A body that does not parse as a JSON object is treated as temporary and read again.
      if (!document) continue;
      NqBillingVerdict verdict = nq_body_billing(*document, *id);
      if (verdict.state == NqBillingVerdict::State::Settled) co_return verdict.amount;
      if (verdict.state == NqBillingVerdict::State::GiveUp) co_return std::nullopt;
      continue;
    }
    // Timeouts, rate limits and server errors may pass, so they are retried; any other status,
    // such as 404, ends the polling.
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) continue;
    co_return std::nullopt;
  }
}

}  // namespace zu::providers
