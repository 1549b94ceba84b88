#pragma once
// The Tripo entries of the provider registry: `mesh.generate` and `mesh.rig`, both job adapters, under
// provider "tripo".

#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/tripo/tripo_client.hpp"

namespace zu::providers {

void register_tripo(ProviderRegistry& registry, const ProviderSetup& setup);

// The same entries with other hosts to download models from (tests give ".test" names).
void register_tripo_with(ProviderRegistry& registry, const ProviderSetup& setup, const TripoHosts& hosts);

}  // namespace zu::providers
