#pragma once
// The OpenRouter registration: one client of its key slot, and under provider "openrouter"
// image.generate and image.edit (one image adapter), structured.generate, agent.turn and
// music.generate, each adapter with its own copy of the client.

#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"

namespace zu::providers {

void register_openrouter(ProviderRegistry& registry, const ProviderSetup& setup);

}  // namespace zu::providers
