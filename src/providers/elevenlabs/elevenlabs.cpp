/*
 * Turns the outcome of an exchange into audio with a media type, or into a ProviderError, and
 * supplies the route check that goes before it and the output check that follows. The status table
 * and policy are compile-time constants handed to `read_outcome` with the outcome; a response that
 * passes gives up its body unchanged, and only the type label is worked out here. No state is kept
 * between calls: filters, normalizer and time come from the caller.
 */
#include "providers/elevenlabs/elevenlabs.hpp"

#include "core/text/ascii.hpp"
#include "providers/checks/answer_checks.hpp"
#include "providers/keys/provider_table.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/media_type.hpp"
#include "providers/wire/route_contract.hpp"
#include "providers/wire/status_policy.hpp"

namespace zu::providers {

namespace {

using runtime::ProviderError;

// "^[a-z0-9!#$&^_.+-]{1,47}/[a-z0-9!#$&^_.+-]{1,48}$"
bool keepable_media_type(std::string_view t) {
  std::size_t slash = t.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = t.substr(0, slash), sub = t.substr(slash + 1);
  // The two caps leave at most 47 + 1 + 48 = 96 characters in a kept type.
  if (type.empty() || type.size() > 47 || sub.empty() || sub.size() > 48) return false;
  for (char c : type)
    if (!media_type_char(c)) return false;
  for (char c : sub)
    if (!media_type_char(c)) return false;
  return true;
}

// The body's "detail"."status" when, redacted, it is an identifier.
std::optional<std::string> detail_status(std::string_view body, const TextFilters& filters) {
  auto parsed = core::parse_json(body);
  if (!parsed) return std::nullopt;
  const core::JsonValue* detail = parsed->find("detail");
  const core::JsonValue* code = detail != nullptr ? detail->find("status") : nullptr;
  if (code == nullptr || !code->is_text()) return std::nullopt;
  // Redaction comes before the identifier test, so the text tested is exactly the text returned.
  std::string redacted = filters.redact(code->as_text());
  if (!is_identifier_text(redacted)) return std::nullopt;
  return redacted;
}

// The rows overlap: 429 fits its own row, the 400 to 499 row and the last one. Keep the narrow
// rows ahead of the wide ones.
constexpr StatusRule kElevenLabsRules[] = {
    {.low = 300, .high = 399, .outcome = StatusOutcome::Failed, .wording = Wording::Redirected},
    {.low = 408, .high = 408, .outcome = StatusOutcome::NotSent, .quote_retry_after = true},
    {.low = 429, .high = 429, .outcome = StatusOutcome::NotSent, .quote_retry_after = true},
    {.low = 400, .high = 499, .outcome = StatusOutcome::Failed},
    {.low = 0, .high = 999, .outcome = StatusOutcome::Failed, .retryable = true},
};

constexpr StatusPolicy kElevenLabsStatus{
    .rules = kElevenLabsRules,
    .transport = {.after_sending = "failed after the request left", .invalid_before_sent = true},
    .detail = detail_status,
    .redirect_variable = base_url_variable(provider_slot("elevenlabs")),
    .retry_after = {.source = QuoteSource::TrimmedHeader, .quotable = quotable_retry_after_text},
};

}  // namespace

std::expected<void, std::string> check_elevenlabs_contract(const runtime::CallInput& call, std::string_view capability,
                                                           std::string_view adapter_id) {
  auto checked = check_route_contract(call, {capability}, capability,
                                      {.adapter = adapter_id, .behavior_match = BehaviorMatch::IntegerOne});
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

std::expected<runtime::ProviderOutput, ProviderError> elevenlabs_answer(const TextFilters& filters, std::string_view display_name,
                                                          SendOutcome outcome, const AudioTypeNormalizer& normalize_audio,
                                                          std::chrono::system_clock::time_point now) {
  auto answered = read_outcome(kElevenLabsStatus, filters, display_name, std::move(outcome), now);
  if (!answered) return std::unexpected(std::move(answered).error());
  // The reference aliases `answered`, which this function owns, so the body can be moved out at
  // the end.
  HttpResponse& response = *answered;
  // The label used when the response declares no content type; it is the type the adapters ask for
  // in their accept header.
  std::string type = "audio/mpeg";
  if (auto declared = response_header(response, "content-type")) {
    if (auto normalized = normalize_audio(*declared)) {
      type = std::move(*normalized);
    } else {
      // A type the normalizer refuses does not fail the exchange. A refused "Text/HTML;
      // charset=utf-8" is cut at the semicolon and lowered to "text/html"; without a semicolon the
      // whole value is used.
      std::string cut = core::ascii_lower(core::trim_ascii_space(declared->substr(0, declared->find(';'))));
      // A value such as "audio", which has no slash, is replaced by the generic type.
      type = keepable_media_type(cut) ? cut : "application/octet-stream";
    }
  }
  return runtime::ProviderOutput{std::move(type), std::move(response.body)};
}

std::expected<void, std::string> elevenlabs_output_check(const runtime::ProviderAnswer& answer, std::string_view display_name,
                                                         const core::Redactor& redactor) {
  // The port name must stay the one under which the adapter's `call` files its audio.
  auto checked = check_mp3_answer(answer.output("audio"), display_name, redactor);
  if (!checked) return std::unexpected(core::redacted_detail(redactor, checked.error()));
  return {};
}

}  // namespace zu::providers
