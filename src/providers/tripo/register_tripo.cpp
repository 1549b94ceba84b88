/*
 * Puts the mesh and rig adapters into the provider registry, each holding a client of its own
 * built from the same setup and hosts; the short form hands the default hosts to the form that
 * takes them.
 */
#include "providers/tripo/register_tripo.hpp"

#include <memory>

#include "providers/tripo/tripo_mesh.hpp"
#include "providers/tripo/tripo_rig.hpp"

namespace zu::providers {

void register_tripo(ProviderRegistry& registry, const ProviderSetup& setup) {
  register_tripo_with(registry, setup, tripo_hosts());
}

void register_tripo_with(ProviderRegistry& registry, const ProviderSetup& setup, const TripoHosts& hosts) {
  register_adapter(registry, "mesh.generate", "tripo",
                   runtime::RegistryEntry{std::make_shared<TripoMeshAdapter>(tripo_client(setup, hosts))});
  register_adapter(registry, "mesh.rig", "tripo",
                   runtime::RegistryEntry{std::make_shared<TripoRigAdapter>(tripo_client(setup, hosts))});
}

}  // namespace zu::providers
