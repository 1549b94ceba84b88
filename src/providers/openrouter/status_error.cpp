#include "providers/openrouter/status_error.hpp"

#include <string>

#include "core/json/json.hpp"
#include "core/text/ascii.hpp"
#include "providers/wire/decimal_amount.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/media_type.hpp"
#include "providers/wire/retry_after.hpp"
#include "providers/wire/transport_failure.hpp"

namespace zu::providers {

namespace {

using runtime::ProviderError;

std::optional<core::Usd> refusal_cost(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return read_openrouter_cost(parsed->find("usage"), [](const core::JsonValue& value) -> std::optional<core::Usd> {
    auto micros = json_number_amount(value);
    if (!micros) return std::nullopt;
    return core::Usd{*micros};
  });
}

// "^[0-9]{1,6}(?:\.[0-9]{1,3})?$": the Retry-After values a rate-limited message may quote.
bool retry_after_quotable(std::string_view v) {
  std::size_t dot = v.find('.');
  std::string_view whole = v.substr(0, dot);
  auto digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (whole.empty() || whole.size() > 6 || !digits(whole)) return false;
  if (dot == std::string_view::npos) return true;
  std::string_view frac = v.substr(dot + 1);
  return !frac.empty() && frac.size() <= 3 && digits(frac);
}

}  // namespace

std::expected<HttpResponse, ProviderError> http_status_error(const TextFilters& filters, std::string_view display_name,
                                                             SendOutcome outcome,
                                                             std::chrono::system_clock::time_point now) {
  std::string name(display_name);
  if (!outcome) {
    return std::unexpected(provider_error_from_transport(outcome.error(), name, filters));
  }
  HttpResponse& response = *outcome;
  std::uint16_t status = response.status;
  if (status >= 200 && status <= 299) return std::move(response);

  bool error_object = read_error_field(response.body).has_value();
  std::string message = name + " returned HTTP " + std::to_string(status);
  if (auto detail = describe_error_body(response.body, filters); detail && !detail->empty()) message += ": " + *detail;
  message = append_request_id(std::move(message), response.headers);

  auto failed = [&](bool retryable, bool with_object) {
    return std::unexpected(ProviderError{ProviderError::Failed{filters.finish(message), retryable, with_object, std::nullopt}});
  };
  if (status == 408) return failed(true, false);
  if (status == 429) {
    message = name + " was rate limited (HTTP 429)";
    if (auto value = response_header(response, "retry-after"); value && retry_after_quotable(*value)) {
      message += "; retry-after ";
      message += *value;
    }
    return std::unexpected(ProviderError{ProviderError::NotSent{filters.finish(message), parse_http_date(response.headers, now)}});
  }
  if (status == 503 && error_object)
    return std::unexpected(ProviderError{ProviderError::NotSent{filters.finish(message), parse_http_date(response.headers, now)}});
  if (status == 503) return failed(true, false);
  if (status >= 300 && status <= 399) {
    message = name + " was redirected (HTTP " + std::to_string(status) + "); check OPENROUTER_BASE_URL";
    return failed(false, false);
  }
  if (status >= 400 && status <= 499) {
    // Turned away with an error object, before any work: it costs what OpenRouter reports with it, and
    // nothing when it reports nothing. Without one, whether work was done is not known.
    std::optional<core::Usd> cost;
    if (error_object) cost = refusal_cost(response.body).value_or(core::Usd{0});
    return std::unexpected(
        ProviderError{ProviderError::Failed{filters.finish(message), false, error_object, cost}});
  }
  return failed(true, false);
}

std::optional<core::Usd> read_openrouter_cost(const core::JsonValue* usage, const AmountReader& amount) {
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  const core::JsonValue* cost_value = usage->find("cost");
  if (cost_value == nullptr) return std::nullopt;
  std::optional<core::Usd> cost = amount(*cost_value);
  if (!cost) return std::nullopt;
  const core::JsonValue* upstream = nullptr;
  if (const core::JsonValue* details = usage->find("cost_details")) upstream = details->find("upstream_inference_cost");
  if (upstream != nullptr && upstream->is_null()) upstream = nullptr;
  const core::JsonValue* byok = usage->find("is_byok");
  bool is_byok = byok != nullptr && byok->is_bool() && byok->as_bool();
  if (upstream != nullptr) {
    std::optional<core::Usd> extra = amount(*upstream);
    if (!extra) return std::nullopt;
    return *cost + *extra;
  }
  if (is_byok) return std::nullopt;
  return cost;
}

std::expected<std::string, std::string> music_media_type(std::string_view declared, const MediaTypeNormalizer& normalize_audio) {
  if (auto normalized = normalize_audio(declared)) return *normalized;
  std::string type = core::ascii_lower(core::trim_ascii_space(declared.substr(0, declared.find(';'))));
  bool token = !type.empty() && type.size() <= 96;
  for (char c : type) token = token && (media_type_char(c) || c == '/');
  if (token) return std::unexpected("OpenRouter music generation: expected audio media type, received " + type);
  return std::unexpected(std::string("OpenRouter music generation: expected audio media type"));
}

}  // namespace zu::providers
