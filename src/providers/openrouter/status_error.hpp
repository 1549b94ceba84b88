#pragma once
// The OpenRouter status mapping: a send's outcome to the answer (any 2xx) or to a worded
// ProviderError that tells the call layer whether to retry, how long to wait, and whether the
// provider saw the request.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "providers/transport/http_request.hpp"
#include "providers/wire/status_policy.hpp"
#include "providers/wire/text_filters.hpp"
#include "runtime/calls/provider_error.hpp"

namespace zu::providers {

// OpenRouter's status policy, which `http_status_error` reads an outcome with.
const StatusPolicy& openrouter_status();

std::expected<HttpResponse, runtime::ProviderError> http_status_error(const TextFilters& filters,
                                                                      std::string_view display_name,
                                                                      SendOutcome outcome,
                                                                      std::chrono::system_clock::time_point now);
inline std::expected<HttpResponse, runtime::ProviderError> http_status_error(const TextFilters& filters,
                                                                             std::string_view display_name,
                                                                             SendOutcome outcome) {
  return http_status_error(filters, display_name, std::move(outcome), std::chrono::system_clock::now());
}

// Reads a JSON number as an exact dollar amount (the decimal-amount reader of the wire helpers).
using AmountReader = std::function<std::optional<core::Usd>(const core::JsonValue&)>;
// The cost OpenRouter reports in an answer's `usage`: cost, plus the upstream cost when given; none
// for a call on the user's own key without an upstream cost.
std::optional<core::Usd> read_openrouter_cost(const core::JsonValue* usage, const AmountReader& amount);

// Normalizes a declared media type for a kind ("audio"), or refuses it with an error text.
using MediaTypeNormalizer = std::function<std::expected<std::string, std::string>(std::string_view)>;
// The media type of an OpenRouter music answer's audio, or the error text.
std::expected<std::string, std::string> music_media_type(std::string_view declared, const MediaTypeNormalizer& normalize_audio);

}  // namespace zu::providers
