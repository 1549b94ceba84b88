/*
 * Maps the outcome of a send to a response or a provider error by handing a constant rule table to
 * the shared policy reader, and reads the dollar cost OpenRouter reports. Refusals go through the
 * same cost reader as answers; the caller supplies the function that parses an amount. The check
 * of a music answer's media type stands apart from both.
 */
#include "providers/openrouter/status_error.hpp"

#include <string>

#include "core/json/json.hpp"
#include "core/text/ascii.hpp"
#include "providers/keys/provider_table.hpp"
#include "providers/wire/decimal_amount.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/media_type.hpp"
#include "providers/wire/status_policy.hpp"

namespace zu::providers {

namespace {

// What a refusal reports it cost, read as an answer's usage is.
std::optional<core::Usd> refusal_cost(std::string_view body) {
  // The parsed document has to stay in scope here, because the cost reader follows pointers into
  // it. A body that is not a JSON object gives no cost, which differs from a cost of zero.
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return read_openrouter_cost(parsed->find("usage"), [](const core::JsonValue& value) -> std::optional<core::Usd> {
    auto micros = json_number_amount(value);
    if (!micros) return std::nullopt;
    return core::Usd{*micros};
  });
}

bool with_error_object(const StatusAnswer& answer) { return answer.error.has_value(); }

// A refusal with an error object came before any work: it costs what OpenRouter reports with it, and
// nothing when it reports nothing. Without one, whether work was done is not known.
constexpr StatusRule kOpenRouterRules[] = {
    {.low = 408, .high = 408, .outcome = StatusOutcome::Failed, .retryable = true},
    {.low = 429, .high = 429, .outcome = StatusOutcome::NotSent, .wording = Wording::RateLimited, .quote_retry_after = true},
    {.low = 503, .high = 503, .outcome = StatusOutcome::NotSent, .when = with_error_object},
    {.low = 503, .high = 503, .outcome = StatusOutcome::Failed, .retryable = true},
    {.low = 300, .high = 399, .outcome = StatusOutcome::Failed, .wording = Wording::Redirected},
    {.low = 400, .high = 499, .outcome = StatusOutcome::Failed, .charge = Charge::ReportedIfObject, .error_object = true},
    {.low = 0, .high = 999, .outcome = StatusOutcome::Failed, .retryable = true},
};

// The rule table lists single codes before the ranges that contain them, such as 429 before 400 to
// 499, and ends with 0 to 999, so a rule for one more code belongs above the ranges.
constexpr StatusPolicy kOpenRouterStatus{
    .rules = kOpenRouterRules,
    .detail = describe_error_body,
    .request_id = true,
    .redirect_variable = base_url_variable(provider_slot("openrouter")),
    .retry_after = {.source = QuoteSource::Header, .quotable = quotable_number<6, 3>},
    .reported_cost = refusal_cost,
};

}  // namespace

const StatusPolicy& openrouter_status() { return kOpenRouterStatus; }

std::expected<HttpResponse, runtime::ProviderError> http_status_error(const TextFilters& filters,
                                                                      std::string_view display_name,
                                                                      SendOutcome outcome,
                                                                      std::chrono::system_clock::time_point now) {
  return read_outcome(kOpenRouterStatus, filters, display_name, std::move(outcome), now);
}

std::optional<core::Usd> read_openrouter_cost(const core::JsonValue* usage, const AmountReader& amount) {
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  const core::JsonValue* cost_value = usage->find("cost");
  if (cost_value == nullptr) return std::nullopt;
  std::optional<core::Usd> cost = amount(*cost_value);
  if (!cost) return std::nullopt;
  const core::JsonValue* upstream = nullptr;
  if (const core::JsonValue* details = usage->find("cost_details")) upstream = details->find("upstream_inference_cost");
  // An explicit null counts as an absent field; otherwise it would go to the amount reader as if
  // it were a figure.
  if (upstream != nullptr && upstream->is_null()) upstream = nullptr;
  const core::JsonValue* byok = usage->find("is_byok");
  // Only a JSON true sets the flag; a string or a number in its place reads as false.
  bool is_byok = byok != nullptr && byok->is_bool() && byok->as_bool();
  if (upstream != nullptr) {
    // An upstream figure that cannot be read voids the whole cost, since the first part alone
    // would understate it.
    std::optional<core::Usd> extra = amount(*upstream);
    if (!extra) return std::nullopt;
    return *cost + *extra;
  }
  if (is_byok) return std::nullopt;
  return cost;
}

// The normalizer decides whether the type is accepted; its own error text is dropped for the
// wording built below.
std::expected<std::string, std::string> music_media_type(std::string_view declared, const MediaTypeNormalizer& normalize_audio) {
  if (auto normalized = normalize_audio(declared)) return *normalized;
  // Without a semicolon, find returns npos and substr keeps the whole text. "Text/HTML;
  // charset=utf-8" becomes "text/html".
  std::string type = core::ascii_lower(core::trim_ascii_space(declared.substr(0, declared.find(';'))));
  // The declared type is quoted in the message only when it is 1 to 96 bytes long and made of
  // media type characters and slashes, so arbitrary text from the answer stays out of the error.
  bool token = !type.empty() && type.size() <= 96;
  for (char c : type) token = token && (media_type_char(c) || c == '/');
  if (token) return std::unexpected("OpenRouter music generation: expected audio media type, received " + type);
  return std::unexpected(std::string("OpenRouter music generation: expected audio media type"));
}

}  // namespace zu::providers
