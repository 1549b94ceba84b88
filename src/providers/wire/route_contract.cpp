/*
 * Decides whether a route's contract fits an adapter and words the refusal when it does not.
 * contract_refusal holds the checks; check_route_contract puts a capability test before them and
 * the full sentence around them, while the two contract_accepts functions reduce the answer to yes
 * or no. A refusal is an optional text in which no value means a pass and an empty text means a
 * refusal without detail, so callers must test for presence, not emptiness.
 */
#include "providers/wire/route_contract.hpp"

#include <algorithm>

namespace zu::providers {

namespace {

// Called only for a member that is present and not null. Under Unread any such value passes,
// whatever its kind.
bool behavior_matches(const core::JsonValue& value, const ContractRules& rules) {
  switch (rules.behavior_match) {
    case BehaviorMatch::Unread: return true;
    case BehaviorMatch::SameValue: return value == rules.behavior;
    case BehaviorMatch::IntegerOne: return value.is_u64() && value.as_u64() == 1;
    case BehaviorMatch::NumberOne: return value.is_number() && value.number_as_double() == 1.0;
  }
  return false;
}

}  // namespace

std::string route_mismatch_error(const runtime::CallInput& call, std::string_view kind,
                                 std::optional<std::string_view> detail) {
  std::string message = runtime::route_id_text(call) + " is not a " + std::string(kind) + " route this adapter serves";
  if (detail) message.append(": ").append(*detail);
  return message;
}

std::optional<std::string> contract_refusal(const core::JsonValue& contract, const ContractRules& rules) {
  if (contract.is_null()) return std::nullopt;
  // An empty text still refuses; returning no value here would let a contract that is neither null
  // nor an object through.
  if (!contract.is_object()) return std::string();
  if (const core::JsonValue* named = contract.find("adapter"); named != nullptr && !named->is_null())
    if (!named->is_text() || named->as_text() != rules.adapter) return std::string();
  if (const core::JsonValue* behavior = contract.find("adapter_behavior"); behavior != nullptr && !behavior->is_null())
    if (!behavior_matches(*behavior, rules)) return std::string();
  // Runs last, so an unknown member is named only when the adapter and its behaviour already
  // match. The first one met ends the loop, and the message names that one alone.
  if (rules.only_known_members)
    for (const auto& [name, value] : contract.as_object()) {
      if (name == "adapter" || name == "adapter_behavior") continue;
      if (std::find(rules.members.begin(), rules.members.end(), name) == rules.members.end())
        return "the contract takes no member " + name;
    }
  return std::nullopt;
}

std::expected<core::JsonObject, std::string> check_route_contract(const runtime::CallInput& call,
                                                                  std::initializer_list<std::string_view> capabilities,
                                                                  std::string_view named_capability,
                                                                  const ContractRules& rules) {
  // The capability is tested before the contract, so a call for another capability is refused
  // without a detail, whatever its contract holds.
  if (std::find(capabilities.begin(), capabilities.end(), call.capability) == capabilities.end())
    return std::unexpected(route_mismatch_error(call, named_capability));
  if (auto refusal = contract_refusal(call.route.contract, rules))
    return std::unexpected(route_mismatch_error(
        call, named_capability, refusal->empty() ? std::nullopt : std::optional<std::string_view>(*refusal)));
  // Having passed the check, the contract is either an object or null, so the empty object stands
  // for null only.
  return call.route.contract.is_object() ? call.route.contract.as_object() : core::JsonObject{};
}

bool contract_accepts_adapter_behavior(const core::JsonValue& contract, std::string_view adapter,
                                       const core::JsonValue& behavior) {
  // only_known_members keeps its default of false, so extra members do not count against the
  // contract here.
  return !contract_refusal(contract, {.adapter = adapter, .behavior_match = BehaviorMatch::SameValue, .behavior = behavior});
}

bool contract_accepts_adapter(const core::JsonValue& contract, std::string_view adapter) {
  return !contract_refusal(contract, {.adapter = adapter, .behavior_match = BehaviorMatch::NumberOne});
}

}  // namespace zu::providers
