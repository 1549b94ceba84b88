#include "providers/elevenlabs/elevenlabs.hpp"

#include "core/text/ascii.hpp"
#include "providers/checks/audio_checks.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/media_type.hpp"
#include "providers/wire/retry_after.hpp"
#include "providers/wire/route_contract.hpp"
#include "providers/wire/transport_failure.hpp"

namespace zu::providers {

namespace {

using runtime::ProviderError;

// "^[a-z0-9!#$&^_.+-]{1,47}/[a-z0-9!#$&^_.+-]{1,48}$"
bool keepable_media_type(std::string_view t) {
  std::size_t slash = t.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = t.substr(0, slash), sub = t.substr(slash + 1);
  if (type.empty() || type.size() > 47 || sub.empty() || sub.size() > 48) return false;
  for (char c : type)
    if (!media_type_char(c)) return false;
  for (char c : sub)
    if (!media_type_char(c)) return false;
  return true;
}

// "^[A-Za-z0-9 ,:+-]{1,40}$"
bool quotable_retry_after(std::string_view v) {
  if (v.empty() || v.size() > 40) return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
              c == ':' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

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
  std::string name(display_name);
  if (!outcome) {
    return std::unexpected(provider_error_from_transport(
        outcome.error(), name, filters,
        {.after_sending = "failed after the request left", .invalid_before_sent = true}));
  }
  HttpResponse& response = *outcome;
  std::uint16_t status = response.status;
  if (status >= 200 && status <= 299) {
    std::string type = "audio/mpeg";
    if (auto declared = response_header(response, "content-type")) {
      if (auto normalized = normalize_audio(*declared)) {
        type = std::move(*normalized);
      } else {
        std::string cut = core::ascii_lower(core::trim_ascii_space(declared->substr(0, declared->find(';'))));
        type = keepable_media_type(cut) ? cut : "application/octet-stream";
      }
    }
    return runtime::ProviderOutput{std::move(type), std::move(response.body)};
  }
  auto failed = [&](std::string message, bool retryable) {
    return std::unexpected(ProviderError{ProviderError::Failed{filters.finish(message), retryable, false, std::nullopt}});
  };
  if (status >= 300 && status <= 399)
    return failed(name + " was redirected (HTTP " + std::to_string(status) + "); check ELEVENLABS_BASE_URL", false);
  std::string message = name + " returned HTTP " + std::to_string(status);
  if (auto body = core::parse_json(response.body)) {
    const core::JsonValue* detail = body->find("detail");
    const core::JsonValue* code = detail != nullptr ? detail->find("status") : nullptr;
    if (code != nullptr && code->is_text()) {
      std::string redacted = filters.redact(code->as_text());
      if (is_identifier_text(redacted)) message += ": " + redacted;
    }
  }
  if (status == 408 || status == 429) {
    if (auto value = response_header(response, "retry-after")) {
      std::string_view trimmed = core::trim_ascii_space(*value);
      if (quotable_retry_after(trimmed)) {
        message += "; retry-after ";
        message += trimmed;
      }
    }
    return std::unexpected(ProviderError{ProviderError::NotSent{filters.finish(message), parse_http_date(response.headers, now)}});
  }
  return failed(std::move(message), !(status >= 400 && status <= 499));
}

std::expected<void, std::string> elevenlabs_output_check(const runtime::ProviderAnswer& answer, std::string_view display_name,
                                                         const core::Redactor& redactor) {
  auto checked = check_mp3_answer(answer.output("audio"), display_name, redactor);
  if (!checked) return std::unexpected(core::redacted_detail(redactor, checked.error()));
  return {};
}

}  // namespace zu::providers
