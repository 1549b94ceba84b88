#include "providers/nq/nq_errors.hpp"

#include <chrono>

#include "providers/nq/nq_patterns.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/retry_after.hpp"
#include "providers/wire/text_filters.hpp"
#include "providers/wire/transport_failure.hpp"

namespace zu::providers {

namespace {

using runtime::ProviderError;

bool is_true(const core::JsonValue* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

ProviderError failed(std::string message, bool retryable, std::optional<core::Usd> cost, bool error_object = false) {
  return ProviderError{ProviderError::Failed{std::move(message), retryable, error_object, cost}};
}

}  // namespace

NqErrorFacts read_nq_error(std::string_view body) {
  NqErrorFacts facts;
  std::optional<core::JsonValue> error = read_error_field(body);
  if (!error) return facts;
  facts.has_error = true;
  if (const core::JsonValue* code = error->find("code"); code != nullptr && code->is_text() && nq_error_code_text(code->as_text()))
    facts.code = code->as_text();
  if (const core::JsonValue* id = error->find("request_id"); id != nullptr && id->is_text() && nq_request_id_text(id->as_text()))
    facts.request_id = id->as_text();
  facts.not_admitted = is_true(error->find("request_not_admitted")) && is_true(error->find("retry_with_new_idempotency_key"));
  return facts;
}

bool nq_not_admitted(std::string_view body) { return read_nq_error(body).not_admitted; }

namespace {

std::optional<std::string> request_id_of(const HttpResponse& response, const NqErrorFacts& facts) {
  if (auto id = request_id_header(response.headers)) return id;
  return facts.request_id;
}

std::string failure_message(std::string_view label, const HttpResponse& response, const NqClient& client,
                            const NqErrorFacts& facts) {
  const TextFilters filters = text_filters(client.provider.redactor);
  const std::uint16_t status = response.status;
  std::string message = std::string(label) + " returned HTTP " + std::to_string(status);
  if (auto detail = describe_error_body(response.body, filters); detail && !detail->empty()) message += ": " + *detail;
  if (auto id = request_id_of(response, facts)) message += " (request " + *id + ")";
  const std::string_view code = facts.code ? std::string_view(*facts.code) : std::string_view();
  std::string hint;
  if (status == 401) {
    hint = "check NQ_API_KEY";
  } else if (status == 402 && code == "insufficient_credit") {
    hint = kNqCreditHint;
  } else if (status == 402 && code == "cost_limit_exceeded") {
    hint = "NQ reserves more for this call than its ceiling allows";
  } else if (status == 403 || (status == 429 && code == "key_budget_exceeded")) {
    hint = "check the key and organization at https://" + std::string(kNqConsoleHost);
  } else if (status == 429 && facts.not_admitted) {
    hint = "nothing was admitted; it is sent again under a new Idempotency-Key";
  }
  if (!hint.empty()) message += "; " + hint;
  return nq_redacted_detail(client, message);
}

// The request-id headers first, then error.request_id.
std::optional<std::string> nq_error_request_id(const HttpResponse& response) {
  return request_id_of(response, read_nq_error(response.body));
}

}  // namespace

std::string nq_with_request_id(std::string message, const HttpResponse& response) {
  if (auto id = nq_error_request_id(response)) message += " (request " + *id + ")";
  return message;
}

std::string nq_failure_message(std::string_view label, const HttpResponse& response, const NqClient& client) {
  return failure_message(label, response, client, read_nq_error(response.body));
}

std::optional<ProviderError> nq_classify_failure(const NqClient& client, std::string_view label,
                                                 const SendOutcome& outcome) {
  const std::string name(label);
  if (!outcome) {
    // NQ's details are redacted but not cut.
    return provider_error_from_transport(outcome.error(), name,
                                         [&client](std::string_view text) { return nq_redacted_detail(client, text); });
  }
  const HttpResponse& response = *outcome;
  const std::uint16_t status = response.status;
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status >= 300 && status <= 399)
    return failed(nq_redacted_detail(client, name + " was redirected (HTTP " + std::to_string(status) + "); check NQ_BASE_URL"),
                  false, std::nullopt);

  const NqErrorFacts facts = read_nq_error(response.body);
  std::string message = failure_message(label, response, client, facts);
  const std::string_view code = facts.code ? std::string_view(*facts.code) : std::string_view();
  const core::Usd nothing{0};
  if (status == 409 && (code == "price_revision_changed" || code == "idempotency_conflict"))
    return failed(std::move(message), false, nothing, facts.has_error);
  if (status == 409 || status == 410) return failed(std::move(message), false, std::nullopt, facts.has_error);
  if (status == 429 && code == "key_budget_exceeded") return failed(std::move(message), false, nothing, facts.has_error);
  if (status == 408 || status == 429)
    return ProviderError{
        ProviderError::NotSent{std::move(message), parse_http_date(response.headers, std::chrono::system_clock::now())}};
  if (status >= 400 && status <= 499)
    return failed(std::move(message), false, facts.has_error ? std::optional<core::Usd>(nothing) : std::nullopt,
                  facts.has_error);
  const bool retryable = !(status == 502 && code == "upstream_rejected");
  return failed(std::move(message), retryable, std::nullopt);
}

std::expected<HttpResponse, ProviderError> nq_classify(const NqClient& client, std::string_view label, SendOutcome outcome) {
  if (auto error = nq_classify_failure(client, label, outcome)) return std::unexpected(std::move(*error));
  return std::move(*outcome);
}

}  // namespace zu::providers
