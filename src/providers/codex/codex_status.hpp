#pragma once
// Whether a route can serve in this invocation, as the doctor report words it: the registry must hold
// an adapter for it, Codex must be found on the machine now, and a keyed provider needs its key.

#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/util/environment.hpp"
#include "providers/keys/key_slots.hpp"
#include "runtime/calls/adapter_registry.hpp"

namespace zu::providers {

struct RouteAvailability {
  struct Servable {};
  struct NoAdapter {};
  struct NoKey {
    KeySlot slot;
  };
  struct NotInstalled {
    std::string tool;
  };
  std::variant<Servable, NoAdapter, NoKey, NotInstalled> value;
};

RouteAvailability route_availability(const runtime::AdapterRegistry& registry, const std::set<KeySlot>& present,
                                     std::string_view capability, std::string_view provider,
                                     const core::EnvironmentSource& environment);

// "servable", "no adapter", "no key (NQ_API_KEY)", "not installed (codex)".
std::string route_availability_text(const RouteAvailability& availability);

}  // namespace zu::providers
