#pragma once
// Whether a route can serve in this invocation, as the doctor report words it: the registry must hold
// an adapter for it that takes its contract, Codex must be found on the machine now, and a keyed
// provider needs its key.

#include <set>
#include <string>
#include <variant>

#include "core/routes/route.hpp"
#include "core/util/environment.hpp"
#include "providers/keys/provider_table.hpp"
#include "runtime/calls/adapter_registry.hpp"

namespace zu::providers {

struct RouteAvailability {
  struct Servable {};
  struct NoAdapter {
    bool contract = false;  // an adapter is registered, but it refuses the route's contract
    std::string named;      // the adapter the contract names, when that name alone is refused
  };
  struct NoKey {
    KeySlot slot;
  };
  struct NotInstalled {
    std::string tool;
  };
  std::variant<Servable, NoAdapter, NoKey, NotInstalled> value;
};

RouteAvailability route_availability(const runtime::AdapterRegistry& registry, const std::set<KeySlot>& present,
                                     const core::Route& route, const core::EnvironmentSource& environment);

}  // namespace zu::providers
