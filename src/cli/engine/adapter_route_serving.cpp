/*
 * Tells planning why a route cannot be served, or nothing when there is no objection. The first
 * question builds a registry from an offline setup and collects the provider and capability names
 * among its entries; later questions reuse all three. Names found there are then put to the
 * registry as a full route.
 */
#include "cli/engine/adapter_route_serving.hpp"

#include <fmt/format.h>

#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/setup/build_registry.hpp"

namespace zu::cli {

std::optional<std::string> AdapterRouteServing::refusal(const core::Route& route) const {
  // The registry and both name sets are filled together, so a set `registry_` means the sets are
  // ready too.
  if (!registry_) {
    registry_ = providers::build_provider_registry(providers::offline_provider_setup({}));
    for (const auto& [key, entry] : registry_->entries()) {
      providers_.insert(key.provider);
      capabilities_.insert(key.capability);
    }
  }
  // A provider or a capability no adapter serves at all is one only a stand-in answers.
  if (!providers_.contains(route.provider) || !capabilities_.contains(route.capability)) return std::nullopt;
  const providers::RouteService service = providers::route_service(*registry_, route);
  switch (service.kind) {
    case providers::RouteService::Kind::Served: return std::nullopt;
    case providers::RouteService::Kind::NoEntry:
      return fmt::format("no adapter serves {} on {}", route.capability, core::format_route(route));
    case providers::RouteService::Kind::Refused:
      // Without a named adapter, the refusal's own text is passed on unchanged.
      if (service.named.empty()) return service.refusal;
      return fmt::format("no adapter {} serves {} on {}", service.named, route.capability, core::format_route(route));
  }
  return std::nullopt;
}

}  // namespace zu::cli
