#include "providers/nq/nq_contract.hpp"

#include <algorithm>

#include "providers/openrouter/contract.hpp"

namespace zu::providers {

std::string nq_route_mismatch_error(const runtime::CallInput& call, std::optional<std::string_view> detail) {
  return route_mismatch_error(call, call.capability, detail);
}

std::expected<core::JsonObject, std::string> nq_contract_check(const runtime::CallInput& call,
                                                               std::initializer_list<std::string_view> capabilities,
                                                               std::string_view adapter, const core::JsonValue& behavior,
                                                               std::initializer_list<std::string_view> members) {
  auto mismatch = [&](std::optional<std::string_view> detail = std::nullopt) {
    return std::unexpected(nq_route_mismatch_error(call, detail));
  };
  if (std::find(capabilities.begin(), capabilities.end(), call.capability) == capabilities.end()) return mismatch();
  const core::JsonValue& contract = call.route.contract;
  if (contract.is_null()) return core::JsonObject{};
  if (!contract.is_object()) return mismatch();
  const core::JsonObject& object = contract.as_object();
  if (auto named = object.find("adapter"); named != object.end())
    if (!named->second.is_null() && !(named->second.is_text() && named->second.as_text() == adapter)) return mismatch();
  if (auto version = object.find("adapter_behavior"); version != object.end())
    if (!version->second.is_null() && !(version->second == behavior)) return mismatch();
  for (const auto& [name, value] : object) {
    if (name == "adapter" || name == "adapter_behavior") continue;
    if (std::find(members.begin(), members.end(), name) == members.end())
      return mismatch("the contract takes no member " + name);
  }
  return object;
}

}  // namespace zu::providers
