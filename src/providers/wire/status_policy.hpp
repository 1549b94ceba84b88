#pragma once
// How one provider's HTTP answers are read when they are not a success: each status to the error the
// call layer decides on (sent again or not, charged or not, after how long) and the words of its
// message. A policy is data: its rules are read in order and the first that matches decides; what a
// provider words its own way (the detail it quotes, where the request id and a Retry-After go, a
// hint) is named by the policy's members. One reader serves every policy, and the transport's
// failures are read with the policy's terms.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/wire/text_filters.hpp"
#include "providers/wire/transport_failure.hpp"
#include "runtime/calls/provider_error.hpp"

namespace zu::providers {

// An answer as the rules read it, its error object parsed once.
struct StatusAnswer {
  const HttpResponse& response;
  std::optional<core::JsonValue> error;  // `read_error_field` of the body

  // The error object's member when it is a text.
  std::optional<std::string_view> error_text(std::string_view member) const;
};

// What the error of an answer is.
enum class StatusOutcome : std::uint8_t {
  NotSent,    // may be sent again, after the delay the headers ask for
  Failed,     // received: retried or not, charged as the rule says
  Uncertain,  // a submission the provider may hold: never sent again
  Refused,    // what was posted is refused: sending it again cannot help
};

// What a failure is known to have cost.
enum class Charge : std::uint8_t {
  Unsettled,         // not known
  Nothing,           // nothing
  NothingIfObject,   // nothing when the body holds an error object, else not known
  ReportedIfObject,  // with an error object, what the body reports (nothing when it reports none)
};

// How a message begins.
enum class Wording : std::uint8_t {
  Returned,     // "<label> returned HTTP <status>", then the detail, request id, Retry-After and hint
  RateLimited,  // "<label> was rate limited (HTTP <status>)", then the Retry-After
  Redirected,   // "<label> was redirected (HTTP <status>)", then "; check <VARIABLE>"
};

struct StatusRule {
  std::uint16_t low;  // the statuses it reads, both ends included
  std::uint16_t high;
  StatusOutcome outcome;
  bool retryable = false;             // of a failure
  Charge charge = Charge::Unsettled;  // of a failure
  bool error_object = false;          // a failure says whether the body held an error object
  Wording wording = Wording::Returned;
  bool quote_retry_after = false;     // the message quotes the Retry-After as the policy says
  bool (*when)(const StatusAnswer&) = nullptr;  // besides the status, the answer must pass this
};

// Where a quoted Retry-After comes from.
enum class QuoteSource : std::uint8_t {
  None,
  Header,         // the retry-after header as sent
  TrimmedHeader,  // the same trimmed of white space
  Delay,          // the delay read from the headers, in seconds
};

struct RetryAfterQuote {
  QuoteSource source = QuoteSource::None;
  bool (*quotable)(std::string_view value) = nullptr;  // a header value that may be quoted
  std::string_view unit = {};                          // after the value
  bool before_request_id = false;
};

struct StatusPolicy {
  std::span<const StatusRule> rules;  // the last should read every status
  TransportFailureTerms transport = {};
  // The detail quoted after "returned HTTP <status>: ", none when it gives none.
  std::optional<std::string> (*detail)(std::string_view body, const TextFilters& filters) = nullptr;
  // " (request <id>)" from the request-id headers (`request_id_header`), else from the body.
  bool request_id = false;
  std::optional<std::string> (*body_request_id)(const StatusAnswer& answer) = nullptr;
  bool request_id_after_redirect = false;
  // The variable a redirect's message names, "" for none.
  std::string_view redirect_variable = {};
  RetryAfterQuote retry_after = {};
  // "; <hint>" at the end of a returned message, where it gives one.
  std::string (*hint)(const StatusAnswer& answer) = nullptr;
  // The cost a body reports, for ReportedIfObject.
  std::optional<core::Usd> (*reported_cost)(std::string_view body) = nullptr;
};

// Numbers a Retry-After quote may hold: 1 to `Whole` digits, then, where `Fraction` is not 0,
// optionally "." and 1 to `Fraction` digits.
template <std::size_t Whole, std::size_t Fraction>
constexpr bool quotable_number(std::string_view value) {
  auto digits = [](std::string_view text, std::size_t most) {
    if (text.empty() || text.size() > most) return false;
    for (char c : text)
      if (c < '0' || c > '9') return false;
    return true;
  };
  const std::size_t dot = value.find('.');
  if (!digits(value.substr(0, dot), Whole)) return false;
  return dot == std::string_view::npos || (Fraction > 0 && digits(value.substr(dot + 1), Fraction));
}
// 1 to 40 ASCII letters, digits, blanks and ",:+-": the characters of seconds and of an HTTP date.
bool quotable_retry_after_text(std::string_view value);

// "; retry-after <value><unit>" when the quote's source gives a value it may quote, else "".
std::string retry_after_suffix(const RetryAfterQuote& quote, const HttpResponse& response,
                               std::optional<std::chrono::nanoseconds> delay);

// The message of a rule worded Returned, before it is redacted and cut.
std::string returned_message(const StatusPolicy& policy, const TextFilters& filters, std::string_view label,
                             const StatusAnswer& answer, bool quote_retry_after = false,
                             std::optional<std::chrono::nanoseconds> delay = std::nullopt);

// The error the first matching rule gives an answer whose status is not 2xx.
runtime::ProviderError status_error(const StatusPolicy& policy, const TextFilters& filters, std::string_view label,
                                    const HttpResponse& response, std::chrono::system_clock::time_point now);

// The answer of a 2xx status; else the error of its status, or of the transport's failure read
// with the policy's terms. Every message is redacted and cut.
std::expected<HttpResponse, runtime::ProviderError> read_outcome(
    const StatusPolicy& policy, const TextFilters& filters, std::string_view label, SendOutcome outcome,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace zu::providers
