/*
 * Turns a provider's HTTP answer into either the response itself or a ProviderError shaped by the
 * adapter's policy. read_outcome is the entry: transport failures are converted at once, 2xx
 * passes through, and the rest goes to status_error. That parses the body's error once, picks a
 * rule, reads a delay if the rule has a use for it, builds the message, filters it and wraps it by
 * the rule's outcome. The policy's optional functions are tested for null before they are called,
 * so an adapter supplies just those it needs.
 */
#include "providers/wire/status_policy.hpp"

#include "core/text/ascii.hpp"
#include "providers/transport/prepared_request.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/retry_after.hpp"

namespace zu::providers {

namespace {

using runtime::ProviderError;

// The first rule that fits wins, so a narrow rule must stand before a broader one that covers the
// same status. Both ends of the range are included, and a rule without a `when` fits on status
// alone. The pointer refers into the policy's rules and must not outlive them.
const StatusRule* rule_for(const StatusPolicy& policy, const StatusAnswer& answer) {
  const std::uint16_t status = answer.response.status;
  for (const StatusRule& rule : policy.rules)
    if (status >= rule.low && status <= rule.high && (rule.when == nullptr || rule.when(answer))) return &rule;
  return nullptr;
}

// A header's id wins over one from the body, which is looked for only when the policy has a
// function for it.
std::optional<std::string> request_id_of(const StatusPolicy& policy, const StatusAnswer& answer) {
  if (auto id = request_id_header(answer.response.headers)) return id;
  if (policy.body_request_id != nullptr) return policy.body_request_id(answer);
  return std::nullopt;
}

// No value and a charge of zero are different answers: the first leaves the amount open, the
// second states that it is zero. The two IfObject cases give an amount only when an error was read
// from the body.
std::optional<core::Usd> charge_of(const StatusPolicy& policy, const StatusRule& rule, const StatusAnswer& answer) {
  switch (rule.charge) {
    case Charge::Unsettled: return std::nullopt;
    case Charge::Nothing: return core::Usd{0};
    case Charge::NothingIfObject: return answer.error ? std::optional<core::Usd>(core::Usd{0}) : std::nullopt;
    case Charge::ReportedIfObject:
      if (!answer.error) return std::nullopt;
      if (policy.reported_cost != nullptr)
        if (auto reported = policy.reported_cost(answer.response.body)) return reported;
      // An error object without a reported cost counts as zero, also when the policy has no
      // function to read one.
      return core::Usd{0};
  }
  return std::nullopt;
}

std::string rule_message(const StatusPolicy& policy, const StatusRule& rule, const TextFilters& filters,
                         std::string_view label, const StatusAnswer& answer,
                         std::optional<std::chrono::nanoseconds> delay) {
  const std::string status = std::to_string(answer.response.status);
  switch (rule.wording) {
    case Wording::Returned:
      return returned_message(policy, filters, label, answer, rule.quote_retry_after, delay);
    case Wording::RateLimited: {
      std::string message = std::string(label) + " was rate limited (HTTP " + status + ")";
      if (rule.quote_retry_after) message += retry_after_suffix(policy.retry_after, answer.response, delay);
      return message;
    }
    case Wording::Redirected: {
      std::string message = std::string(label) + " was redirected (HTTP " + status + ")";
      if (!policy.redirect_variable.empty()) message.append("; check ").append(policy.redirect_variable);
      // A redirect has its own switch for the request id; policy.request_id, which governs the
      // "returned" wording, is not consulted here.
      if (policy.request_id_after_redirect)
        if (auto id = request_id_of(policy, answer)) message += " (request " + *id + ")";
      return message;
    }
  }
  return std::string();
}

}  // namespace

// An absent member and one that is not text look the same to the caller. The view points into the
// parsed error, so it must not outlive this answer.
std::optional<std::string_view> StatusAnswer::error_text(std::string_view member) const {
  if (!error) return std::nullopt;
  const core::JsonValue* value = error->find(member);
  if (value == nullptr || !value->is_text()) return std::nullopt;
  return std::string_view(value->as_text());
}

// The permitted characters cover a whole HTTP date, such as "Sun, 06 Nov 1994 08:49:37 GMT" at 29
// characters, and whole seconds. A dot is not among them, so "1.5" is not quoted.
bool quotable_retry_after_text(std::string_view value) {
  if (value.empty() || value.size() > 40) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == ',' || c == ':' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Gives an empty text whenever there is nothing to quote, so callers can append the result
// untested. With a value of "30" and a unit of "s" it reads "; retry-after 30s".
std::string retry_after_suffix(const RetryAfterQuote& quote, const HttpResponse& response,
                               std::optional<std::chrono::nanoseconds> delay) {
  std::string value;
  switch (quote.source) {
    case QuoteSource::None: return std::string();
    case QuoteSource::Delay:
      if (!delay) return std::string();
      value = seconds_text(*delay);
      break;
    case QuoteSource::Header:
    case QuoteSource::TrimmedHeader: {
      std::optional<std::string_view> header = response_header(response, "retry-after");
      if (!header) return std::string();
      std::string_view text = quote.source == QuoteSource::TrimmedHeader ? core::trim_ascii_space(*header) : *header;
      // A policy that quotes the header must also supply the test for it; without one nothing is
      // quoted. The test sees the same text, trimmed or not, that would enter the message.
      if (quote.quotable == nullptr || !quote.quotable(text)) return std::string();
      value = text;
      break;
    }
  }
  return "; retry-after " + value + std::string(quote.unit);
}

std::string returned_message(const StatusPolicy& policy, const TextFilters& filters, std::string_view label,
                             const StatusAnswer& answer, bool quote_retry_after,
                             std::optional<std::chrono::nanoseconds> delay) {
  std::string message = std::string(label) + " returned HTTP " + std::to_string(answer.response.status);
  if (policy.detail != nullptr)
    if (auto detail = policy.detail(answer.response.body, filters); detail && !detail->empty()) message += ": " + *detail;
  // Built once and placed at one of two points, before or after the request id, as the policy
  // orders. Detail comes before both and the hint after both.
  const std::string quoted =
      quote_retry_after ? retry_after_suffix(policy.retry_after, answer.response, delay) : std::string();
  if (policy.retry_after.before_request_id) message += quoted;
  if (policy.request_id)
    if (auto id = request_id_of(policy, answer)) message += " (request " + *id + ")";
  if (!policy.retry_after.before_request_id) message += quoted;
  if (policy.hint != nullptr)
    if (std::string hint = policy.hint(answer); !hint.empty()) message += "; " + hint;
  return message;
}

ProviderError status_error(const StatusPolicy& policy, const TextFilters& filters, std::string_view label,
                           const HttpResponse& response, std::chrono::system_clock::time_point now) {
  const StatusAnswer answer{response, read_error_field(response.body)};
  // Used when no rule fits, so an answer the policy did not foresee still becomes a Failed error
  // and not a missing one.
  static constexpr StatusRule kOtherwise{0, 999, StatusOutcome::Failed, true};
  const StatusRule* found = rule_for(policy, answer);
  const StatusRule& rule = found != nullptr ? *found : kOtherwise;
  std::optional<std::chrono::nanoseconds> delay;
  // The headers are read for a delay only where it can be used: carried by a NotSent error or
  // quoted in the message.
  if (rule.outcome == StatusOutcome::NotSent || rule.quote_retry_after) delay = parse_http_date(response.headers, now);
  // The filters run over the finished message, so the label, the quoted header, the request id and
  // the hint pass through them as well as the detail.
  std::string message = filters.finish(rule_message(policy, rule, filters, label, answer, delay));
  switch (rule.outcome) {
    case StatusOutcome::NotSent: return runtime::not_sent_error(std::move(message), delay);
    case StatusOutcome::Uncertain: return runtime::uncertain_error(std::move(message));
    case StatusOutcome::Refused: return runtime::refused_error(std::move(message));
    case StatusOutcome::Failed: break;
  }
  // Only a Failed error carries a charge, a retry flag and the error-object flag. That last flag
  // needs both the rule's consent and an error read from the body.
  return ProviderError{ProviderError::Failed{std::move(message), rule.retryable,
                                             rule.error_object && answer.error.has_value(),
                                             charge_of(policy, rule, answer)}};
}

std::expected<HttpResponse, ProviderError> read_outcome(const StatusPolicy& policy, const TextFilters& filters,
                                                        std::string_view label, SendOutcome outcome,
                                                        std::chrono::system_clock::time_point now) {
  // Must come first: without a response there is no status to read below.
  if (!outcome) return std::unexpected(provider_error_from_transport(outcome.error(), label, filters, policy.transport));
  if (outcome->status >= 200 && outcome->status <= 299) return std::move(*outcome);
  return std::unexpected(status_error(policy, filters, label, *outcome, now));
}

}  // namespace zu::providers
