#pragma once
// The route contract check every gateway adapter runs first: the capability is one the adapter
// serves, `adapter` names it (or is absent or null), `adapter_behavior` is its version value compared
// as JSON (the image adapter's is the text "1", the others' the integer 1) or absent or null, and
// every other member is one the adapter names.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "runtime/calls/call_input.hpp"

namespace zu::providers {

// "<model>@<provider> is not a <capability> route this adapter serves[: <detail>]".
std::string nq_route_mismatch_error(const runtime::CallInput& call, std::optional<std::string_view> detail = std::nullopt);

// A copy of the contract object (an empty one for an absent or null contract).
std::expected<core::JsonObject, std::string> nq_contract_check(const runtime::CallInput& call,
                                                               std::initializer_list<std::string_view> capabilities,
                                                               std::string_view adapter, const core::JsonValue& behavior,
                                                               std::initializer_list<std::string_view> members);

}  // namespace zu::providers
