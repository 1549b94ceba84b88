#pragma once
// The one check of a route's contract that an adapter runs before it sends: the contract is null or
// an object, its `adapter` is absent, null or the adapter's name, its `adapter_behavior` is absent,
// null or the adapter's version, and, where the adapter reads its contract's members, it holds no
// other. Where adapters differ, the rules say so; the refusal's wording is the same for all.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "runtime/calls/call_input.hpp"

namespace zu::providers {

// "<model>@<provider> is not a <kind> route this adapter serves[: <detail>]".
std::string route_mismatch_error(const runtime::CallInput& call, std::string_view kind,
                                 std::optional<std::string_view> detail = std::nullopt);

// How a present, non-null `adapter_behavior` must match.
enum class BehaviorMatch {
  Unread,      // the adapter has one behaviour and does not read the member
  SameValue,   // the same kind and value as `behavior`: the text "3" is not the number 3
  IntegerOne,  // the integer 1 (1.0 refused)
  NumberOne,   // any number equal to 1 (1 and 1.0 alike)
};

struct ContractRules {
  std::string_view adapter;
  BehaviorMatch behavior_match = BehaviorMatch::Unread;
  core::JsonValue behavior;  // for SameValue
  // Whether members beyond adapter, adapter_behavior and `members` are refused; adapters that read
  // nothing else of their contract let them pass.
  bool only_known_members = false;
  std::initializer_list<std::string_view> members = {};
};

// Nothing when the contract passes; else the refusal's detail, empty where it has none.
std::optional<std::string> contract_refusal(const core::JsonValue& contract, const ContractRules& rules);

// The call's capability is one of `capabilities` and its contract passes: a copy of the contract
// object (empty for a null contract), or the whole refusal naming `named_capability`.
std::expected<core::JsonObject, std::string> check_route_contract(const runtime::CallInput& call,
                                                                  std::initializer_list<std::string_view> capabilities,
                                                                  std::string_view named_capability,
                                                                  const ContractRules& rules);

// The refusal a route check gave, or nothing when it passed: what an adapter's route_refusal answers.
template <typename T>
std::optional<std::string> refusal_of(const std::expected<T, std::string>& checked) {
  if (checked) return std::nullopt;
  return checked.error();
}

// The contract alone, with the version compared as the same value.
bool contract_accepts_adapter_behavior(const core::JsonValue& contract, std::string_view adapter,
                                       const core::JsonValue& behavior);
// The contract alone, with any number equal to 1 as the version.
bool contract_accepts_adapter(const core::JsonValue& contract, std::string_view adapter);

}  // namespace zu::providers
