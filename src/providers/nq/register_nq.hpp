#pragma once
// The gateway's seven registry entries under provider "nq", one client cloned into every adapter (so
// all share its id, renewal table and clock): image.generate and image.edit (one image adapter),
// structured.generate, agent.turn, then the jobs video.generate, mesh.generate and mesh.rig.

#include "providers/nq/client_id.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"

namespace zu::providers {

void register_nq(ProviderRegistry& registry, const ProviderSetup& setup);

}  // namespace zu::providers
