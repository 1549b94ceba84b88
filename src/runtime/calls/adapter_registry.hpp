#pragma once
// What the call layer reads of the provider registry: the entry of a (capability, provider) pair, the
// providers whose calls run on the user's own plan, a Redactor for texts tied to no entry (a
// stand-in's), and the closing of the registry's shared resources when a run ends. The providers
// implement it; runtime never includes them.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/redact/redactor.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::runtime {

class AdapterRegistry {
 public:
  virtual ~AdapterRegistry() = default;
  // A view that lives as long as the registry; null when the pair is not registered. Names compare
  // byte for byte.
  virtual const RegistryEntry* get(std::string_view capability, std::string_view provider) const = 0;
  // The provider names of entries billed by plan, once each, in entry order.
  virtual std::vector<std::string> own_plan_providers() const = 0;
  // Over every provider key.
  virtual const core::Redactor& redactor() const = 0;
  // Closes the shared resources one after the other; true only when every one closed cleanly.
  virtual boost::asio::awaitable<bool> close() const = 0;
};

inline const RegistryEntry* registry_get(const AdapterRegistry& registry, std::string_view capability,
                                         std::string_view provider) {
  return registry.get(capability, provider);
}

inline bool registry_contains(const AdapterRegistry& registry, std::string_view capability, std::string_view provider) {
  return registry.get(capability, provider) != nullptr;
}

}  // namespace zu::runtime
