#pragma once
// The route contracts of the OpenRouter chat routes: the shared contract check with the request
// policy a contract may carry (provider routing, reasoning effort, image detail).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/wire/route_contract.hpp"
#include "runtime/calls/call_input.hpp"

namespace zu::providers {

struct RequestPolicy {
  std::optional<std::string> effort;
  std::optional<std::string> image_detail;
  core::JsonValue provider;  // begins with require_parameters: true; then only, allow_fallbacks
};

struct ChatRouteTerms {
  RequestPolicy policy;
  bool pictures_unchanged = false;
};

// The route's terms, or the full refusal ("... is not a <capability> route this adapter serves").
std::expected<ChatRouteTerms, std::string> check_openrouter_contract(const runtime::CallInput& call,
                                                                    std::string_view capability,
                                                                    std::string_view adapter, bool pictures_allowed);

}  // namespace zu::providers
