/*
 * Turns transport failures and non-2xx answers into ProviderErrors by handing rule tables to the
 * shared status code. The error body is read into a few checked facts, which supply the hint and
 * the request id, while the rules compare error codes themselves. Rules run from narrow to wide,
 * and their order matters: a 429 with key_budget_exceeded is Failed and charged nothing, while any
 * other 429 is NotSent. Job submissions use the same policy with a table of their own.
 */
#include "providers/nq/nq_errors.hpp"

#include "providers/keys/provider_table.hpp"
#include "providers/nq/nq_patterns.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/status_policy.hpp"
#include "providers/wire/text_filters.hpp"

namespace zu::providers {

namespace {

using runtime::ProviderError;

// Only the JSON boolean counts: the text "true", the number 1 and a missing member are all false.
bool is_true(const core::JsonValue* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

// Copies a code or request id only when it is text that fits the gateway's pattern; otherwise the
// field stays none, so odd content from the body does not reach messages through these fields.
// Both flags are needed for not_admitted: one alone leaves it false.
NqErrorFacts nq_error_facts(const std::optional<core::JsonValue>& error) {
  NqErrorFacts facts;
  if (!error) return facts;
  facts.has_error = true;
  if (const core::JsonValue* code = error->find("code"); code != nullptr && code->is_text() && nq_error_code_text(code->as_text()))
    facts.code = code->as_text();
  if (const core::JsonValue* id = error->find("request_id"); id != nullptr && id->is_text() && nq_request_id_text(id->as_text()))
    facts.request_id = id->as_text();
  facts.not_admitted = is_true(error->find("request_not_admitted")) && is_true(error->find("retry_with_new_idempotency_key"));
  return facts;
}

std::optional<std::string> body_request_id(const StatusAnswer& answer) { return nq_error_facts(answer.error).request_id; }

// The first match wins, and an empty string means no hint. A missing or malformed code is compared
// as empty text and so matches none of the named codes, which leaves the hints that rest on the
// status alone. The key budget is tested before not_admitted, so a 429 with both points to the
// console.
std::string hint(const StatusAnswer& answer) {
  const NqErrorFacts facts = nq_error_facts(answer.error);
  const std::uint16_t status = answer.response.status;
  const std::string_view code = facts.code ? std::string_view(*facts.code) : std::string_view();
  if (status == 401) return "check " + std::string(key_variable_name(provider_slot("nq")));
  if (status == 402 && code == "insufficient_credit") return std::string(kNqCreditHint);
  if (status == 402 && code == "cost_limit_exceeded") return "NQ reserves more for this call than its ceiling allows";
  if (status == 403 || (status == 429 && code == "key_budget_exceeded"))
    return "check the key and organization at https://" + std::string(kNqConsoleHost);
  if (status == 429 && facts.not_admitted) return "nothing was admitted; it is sent again under a new Idempotency-Key";
  return std::string();
}

// The gateway's codes are compared whole; a code off its pattern is none of them.
bool settled_conflict(const StatusAnswer& answer) {
  const auto code = answer.error_text("code");
  return code == "price_revision_changed" || code == "idempotency_conflict";
}
bool key_budget_exceeded(const StatusAnswer& answer) { return answer.error_text("code") == "key_budget_exceeded"; }
bool upstream_rejected(const StatusAnswer& answer) { return answer.error_text("code") == "upstream_rejected"; }

// A charge left unsettled here is settled by the caller's billing read.
constexpr StatusRule kNqRules[] = {
    {.low = 300, .high = 399, .outcome = StatusOutcome::Failed, .wording = Wording::Redirected},
    {.low = 409, .high = 409, .outcome = StatusOutcome::Failed, .charge = Charge::Nothing, .error_object = true,
     .when = settled_conflict},
    {.low = 409, .high = 410, .outcome = StatusOutcome::Failed, .error_object = true},
    {.low = 429, .high = 429, .outcome = StatusOutcome::Failed, .charge = Charge::Nothing, .error_object = true,
     .when = key_budget_exceeded},
    {.low = 408, .high = 408, .outcome = StatusOutcome::NotSent},
    {.low = 429, .high = 429, .outcome = StatusOutcome::NotSent},
    {.low = 400, .high = 499, .outcome = StatusOutcome::Failed, .charge = Charge::NothingIfObject, .error_object = true},
    {.low = 502, .high = 502, .outcome = StatusOutcome::Failed, .when = upstream_rejected},
    {.low = 0, .high = 999, .outcome = StatusOutcome::Failed, .retryable = true},
};

// A job submission's refusals: the gateway holds no job it turned away.
constexpr StatusRule kNqSubmissionRules[] = {
    {.low = 429, .high = 429, .outcome = StatusOutcome::Failed, .charge = Charge::Nothing, .error_object = true,
     .when = key_budget_exceeded},
    {.low = 408, .high = 408, .outcome = StatusOutcome::NotSent},
    {.low = 429, .high = 429, .outcome = StatusOutcome::NotSent},
    {.low = 400, .high = 499, .outcome = StatusOutcome::Failed, .charge = Charge::NothingIfObject, .error_object = true},
};

// The policy for ordinary answers. Its last rule spans 0 to 999 and is retryable, so a status that
// no earlier rule takes, such as 500, still gets an outcome.
constexpr StatusPolicy kNqStatus{
    .rules = kNqRules,
    .detail = describe_error_body,
    .request_id = true,
    .body_request_id = body_request_id,
    .redirect_variable = base_url_variable(provider_slot("nq")),
    .hint = hint,
};

// A copy with only the rules replaced, so detail, request id and hints are worded as for other
// answers. Its table covers 400 to 499 and has no catch-all.
constexpr StatusPolicy kNqSubmissionStatus = [] {
  StatusPolicy policy = kNqStatus;
  policy.rules = kNqSubmissionRules;
  return policy;
}();

}  // namespace

NqErrorFacts read_nq_error(std::string_view body) { return nq_error_facts(read_error_field(body)); }

bool nq_not_admitted(std::string_view body) { return read_nq_error(body).not_admitted; }

// The id in the response headers wins over the one in the body; with neither, the message comes
// back unchanged.
std::string nq_with_request_id(std::string message, const HttpResponse& response) {
  const StatusAnswer answer{response, read_error_field(response.body)};
  if (auto id = request_id_header(response.headers)) return message + " (request " + *id + ")";
  if (auto id = body_request_id(answer)) return message + " (request " + *id + ")";
  return message;
}

// Produces text only and decides nothing about charge or retry. The same filters serve the wording
// and the final pass over the finished message.
std::string nq_failure_message(std::string_view label, const HttpResponse& response, const NqClient& client) {
  const TextFilters filters = text_filters(client.provider.redactor);
  return filters.finish(returned_message(kNqStatus, filters, label, StatusAnswer{response, read_error_field(response.body)}));
}

// Success is tested first, so past that line the outcome is either a transport failure or a status
// outside 200 to 299.
std::optional<ProviderError> nq_classify_failure(const NqClient& client, std::string_view label,
                                                 const SendOutcome& outcome) {
  if (outcome && outcome->status >= 200 && outcome->status <= 299) return std::nullopt;
  const TextFilters filters = text_filters(client.provider.redactor);
  // A transport failure has no response to read, so it must be handled before the outcome is
  // dereferenced below.
  if (!outcome) return provider_error_from_transport(outcome.error(), label, filters, kNqStatus.transport);
  return status_error(kNqStatus, filters, label, *outcome, std::chrono::system_clock::now());
}

// The outcome is only borrowed for the check and moved afterwards; by then it is known to hold a
// 2xx response, which makes the dereference valid.
std::expected<HttpResponse, ProviderError> nq_classify(const NqClient& client, std::string_view label, SendOutcome outcome) {
  if (auto error = nq_classify_failure(client, label, outcome)) return std::unexpected(std::move(*error));
  return std::move(*outcome);
}

// Call it for 4xx answers only, as the submission table has no rule for other statuses. A 409 here
// takes the general 4xx rule, not the conflict rules of ordinary answers.
ProviderError nq_submission_refusal(const NqClient& client, std::string_view label, const HttpResponse& response) {
  return status_error(kNqSubmissionStatus, text_filters(client.provider.redactor), label, response,
                      std::chrono::system_clock::now());
}

}  // namespace zu::providers
