#include "providers/registry/route_service.hpp"

namespace zu::providers {

RouteService route_service(const runtime::AdapterRegistry& registry, const core::Route& route) {
  const runtime::RegistryEntry* entry = registry.get(route.capability, route.provider);
  if (entry == nullptr) return {RouteService::Kind::NoEntry, {}, {}};
  auto refusal = runtime::entry_route_refusal(*entry, runtime::route_call(route.capability, route));
  if (!refusal) return {};
  RouteService refused{RouteService::Kind::Refused, std::move(*refusal), {}};
  // The adapter the contract names is what is missing when the contract passes without the name.
  if (const core::JsonValue* named = route.contract.find("adapter"); named != nullptr && named->is_text()) {
    core::Route unnamed = route;
    unnamed.contract.as_object().erase("adapter");
    if (!runtime::entry_route_refusal(*entry, runtime::route_call(route.capability, unnamed)))
      refused.named = named->as_text();
  }
  return refused;
}

}  // namespace zu::providers
