#pragma once
// The registration of each provider module's adapters, in the order the registry is built. Each
// registers whether or not its provider's key is present; a missing key is reported when the adapter
// is used.

#include <array>

#include "providers/codex/codex_adapter.hpp"
#include "providers/elevenlabs/elevenlabs_adapters.hpp"
#include "providers/fal/register_fal.hpp"
#include "providers/nq/register_nq.hpp"
#include "providers/openai/image_adapter.hpp"
#include "providers/openrouter/register_openrouter.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/tripo/register_tripo.hpp"

namespace zu::providers {

using ProviderRegistration = void (*)(ProviderRegistry& registry, const ProviderSetup& setup);

inline constexpr auto kProviderRegistrations = std::to_array<ProviderRegistration>({
    register_nq, register_openai, register_openrouter, register_fal, register_tripo, register_elevenlabs, register_codex,
});

}  // namespace zu::providers
