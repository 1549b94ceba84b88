#pragma once
// The fal entries of the provider registry: `image.generate` and `image.edit` (one image adapter),
// `video.generate` (the job adapter) and `background.remove`, under provider "fal".

#include <string_view>

#include "providers/fal/fal_client.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"

namespace zu::providers {

void register_fal(ProviderRegistry& registry, const ProviderSetup& setup);

// The same entries with another media host (tests give a ".test" name).
void register_fal_with(ProviderRegistry& registry, const ProviderSetup& setup, std::string_view media_host);

}  // namespace zu::providers
