#pragma once
// Building the provider registry once per engine: every provider module registers its adapters in
// the fixed order, then each entry is wrapped with the registry-wide secret list (every key, longest
// first), and the closers carry over.

#include <memory>
#include <span>

#include "providers/keys/provider_keys.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/setup/registrations.hpp"

namespace zu::providers {

// The registrations given, in order, over one setup. Cannot fail.
std::shared_ptr<const ProviderRegistry> build_registry_with(const ProviderSetup& setup,
                                                           std::span<const ProviderRegistration> registrations);

inline std::shared_ptr<const ProviderRegistry> build_provider_registry(const ProviderSetup& setup) {
  return build_registry_with(setup, kProviderRegistrations);
}

// The registry a stand-in's answers are checked through: the full registry over an offline setup
// with the given keys, so answers pass each adapter's output check while nothing reaches the network.
std::shared_ptr<const ProviderRegistry> stand_in_registry(const ProviderKeys& keys);

}  // namespace zu::providers
