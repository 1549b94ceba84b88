#include "providers/fal/register_fal.hpp"

#include <memory>

#include "providers/fal/fal_background.hpp"
#include "providers/fal/fal_image.hpp"
#include "providers/fal/fal_video.hpp"

namespace zu::providers {

void register_fal(ProviderRegistry& registry, const ProviderSetup& setup) {
  register_fal_with(registry, setup, kFalMediaHost);
}

void register_fal_with(ProviderRegistry& registry, const ProviderSetup& setup, std::string_view media_host) {
  const FalClients clients = fal_clients(setup, media_host);
  auto image = std::make_shared<FalImageAdapter>(clients);
  register_adapter(registry, "image.generate", "fal", runtime::RegistryEntry{image});
  register_adapter(registry, "image.edit", "fal", runtime::RegistryEntry{image});
  register_adapter(registry, "video.generate", "fal",
                   runtime::RegistryEntry{std::make_shared<FalVideoAdapter>(clients)});
  register_adapter(registry, "background.remove", "fal",
                   runtime::RegistryEntry{std::make_shared<FalBackgroundAdapter>(clients)});
}

}  // namespace zu::providers
