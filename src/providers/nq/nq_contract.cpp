/*
 * Fits the shared route contract check to the gateway's adapters: the behavior must be the same
 * JSON value, and unknown members are refused. Refusals name the capability the call asked for.
 */
#include "providers/nq/nq_contract.hpp"

#include "providers/wire/route_contract.hpp"

namespace zu::providers {

std::string nq_route_mismatch_error(const runtime::CallInput& call, std::optional<std::string_view> detail) {
  return route_mismatch_error(call, call.capability, detail);
}

// An adapter that starts reading a new contract member must also list it in `members`, or routes
// that use it are refused.
std::expected<core::JsonObject, std::string> nq_contract_check(const runtime::CallInput& call,
                                                               std::initializer_list<std::string_view> capabilities,
                                                               std::string_view adapter, const core::JsonValue& behavior,
                                                               std::initializer_list<std::string_view> members) {
  return check_route_contract(call, capabilities, call.capability,
                              {.adapter = adapter,
                               .behavior_match = BehaviorMatch::SameValue,
                               .behavior = behavior,
                               .only_known_members = true,
                               .members = members});
}

}  // namespace zu::providers
