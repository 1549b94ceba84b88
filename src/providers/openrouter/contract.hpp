#pragma once
// The route contracts of the OpenRouter adapters: the two checks of the image and music adapters, and
// the chat routes' check with the request policy a contract may carry (provider routing, reasoning
// effort, image detail).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "runtime/calls/call_input.hpp"

namespace zu::providers {

// Null, or an object whose `adapter` is absent, null or the name and whose `adapter_behavior` is
// absent, null or equal to `behavior` (same kind and value: the text "3" is not the number 3).
bool contract_accepts_adapter_behavior(const core::JsonValue& contract, std::string_view adapter,
                                       const core::JsonValue& behavior);
// The same for `adapter`; `adapter_behavior` absent, null or a number equal to 1 (1 and 1.0 alike).
bool contract_accepts_adapter(const core::JsonValue& contract, std::string_view adapter);

// "<model>@<provider> is not a <kind> route this adapter serves[: <detail>]".
std::string route_mismatch_error(const runtime::CallInput& call, std::string_view kind,
                                 std::optional<std::string_view> detail = std::nullopt);

struct RequestPolicy {
  std::optional<std::string> effort;
  std::optional<std::string> image_detail;
  core::JsonValue provider;  // begins with require_parameters: true; then only, allow_fallbacks
};

struct ChatRouteTerms {
  RequestPolicy policy;
  bool pictures_unchanged = false;
};

RequestPolicy default_request_policy();
// The contract object's `request_policy`, or the refusal's detail.
std::expected<RequestPolicy, std::string> read_request_policy(const core::JsonObject& contract);
// The route's terms, or the full refusal ("... is not a <capability> route this adapter serves").
std::expected<ChatRouteTerms, std::string> check_openrouter_contract(const runtime::CallInput& call,
                                                                    std::string_view capability,
                                                                    std::string_view adapter, bool pictures_allowed);

// "^[a-z0-9][a-z0-9._-]*(?:/[a-z0-9][a-z0-9._-]*)*$"
bool is_provider_slug(std::string_view text);

}  // namespace zu::providers
