/*
 * Builds one client for the "openrouter" key slot and registers four adapters made from it under
 * five capabilities. Each registration replaces an entry already present for its pair, so a second
 * run on the same registry adds no duplicates.
 */
#include "providers/openrouter/register_openrouter.hpp"

#include <memory>

#include "providers/openrouter/chat_adapters.hpp"
#include "providers/openrouter/image_adapter.hpp"

namespace zu::providers {

void register_openrouter(ProviderRegistry& registry, const ProviderSetup& setup) {
  const ProviderClient client = provider_client(setup, provider_slot("openrouter"));
  // Held as a pointer to the base type because the entry stores its adapter as a variant of base
  // pointers, which wrap_entry tells apart by exactly that type.
  std::shared_ptr<runtime::CallAdapter> image = std::make_shared<OpenRouterImageAdapter>(client);
  register_adapter(registry, "image.generate", "openrouter", {image});
  register_adapter(registry, "image.edit", "openrouter", {image});
  register_adapter(registry, "structured.generate", "openrouter",
                   {std::shared_ptr<runtime::CallAdapter>(std::make_shared<OpenRouterStructuredAdapter>(client))});
  register_adapter(registry, "agent.turn", "openrouter",
                   {std::shared_ptr<runtime::CallAdapter>(std::make_shared<OpenRouterAgentAdapter>(client))});
  register_adapter(registry, "music.generate", "openrouter",
                   {std::shared_ptr<runtime::CallAdapter>(std::make_shared<OpenRouterMusicAdapter>(client))});
}

}  // namespace zu::providers
