#include "providers/codex/codex_status.hpp"

#include "providers/codex/codex_process.hpp"

namespace zu::providers {

RouteAvailability route_availability(const runtime::AdapterRegistry& registry, const std::set<KeySlot>& present,
                                     std::string_view capability, std::string_view provider,
                                     const core::EnvironmentSource& environment) {
  if (!runtime::registry_contains(registry, capability, provider)) return {RouteAvailability::NoAdapter{}};
  if (provider == "codex") {
    // The machine as it is now, whatever setting the registry was built with.
    if (locate_codex(environment, std::filesystem::path(kCodexBundlePath))) return {RouteAvailability::Servable{}};
    return {RouteAvailability::NotInstalled{"codex"}};
  }
  auto slot = key_slot_for_provider(provider);
  if (!slot || present.contains(*slot)) return {RouteAvailability::Servable{}};
  return {RouteAvailability::NoKey{*slot}};
}

std::string route_availability_text(const RouteAvailability& availability) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, RouteAvailability::Servable>) return "servable";
        else if constexpr (std::is_same_v<V, RouteAvailability::NoAdapter>) return "no adapter";
        else if constexpr (std::is_same_v<V, RouteAvailability::NoKey>) return "no key (" + std::string(key_variable_name(v.slot)) + ")";
        else return "not installed (" + v.tool + ")";
      },
      availability.value);
}

}  // namespace zu::providers
