/*
 * Decides why a route can or cannot serve by a fixed order of checks: first what the registry says
 * of it, then for "codex" a search of the machine, and for other providers whether their key slot
 * is in the set passed in.
 */
#include "providers/codex/codex_status.hpp"

#include "providers/codex/codex_process.hpp"
#include "providers/registry/provider_registry.hpp"

namespace zu::providers {

RouteAvailability route_availability(const runtime::AdapterRegistry& registry, const std::set<KeySlot>& present,
                                     const core::Route& route, const core::EnvironmentSource& environment) {
  const RouteService service = route_service(registry, route);
  if (service.kind == RouteService::Kind::NoEntry) return {RouteAvailability::NoAdapter{}};
  if (service.kind == RouteService::Kind::Refused) return {RouteAvailability::NoAdapter{true, service.named}};
  if (route.provider == "codex") {
    // The machine as it is now, whatever setting the registry was built with.
    if (locate_codex(environment, std::filesystem::path(kCodexBundlePath))) return {RouteAvailability::Servable{}};
    return {RouteAvailability::NotInstalled{"codex"}};
  }
  auto slot = key_slot_for_provider(route.provider);
  // A provider without a key slot counts as servable, so the last line dereferences a slot that
  // exists.
  if (!slot || present.contains(*slot)) return {RouteAvailability::Servable{}};
  return {RouteAvailability::NoKey{*slot}};
}

}  // namespace zu::providers
