#include "providers/registry/provider_setup.hpp"

#include "providers/transport/offline_transport.hpp"

namespace zu::providers {

ProviderSetup offline_provider_setup(KeyTable keys) {
  return ProviderSetup{
      .keys = std::move(keys),
      .base_urls = default_base_urls(),
      .codex = std::unexpected(std::string("Codex was not started: a stand-in answers this run's paid calls")),
      .transport = std::make_shared<OfflineTransport>(),
      .clock = std::make_shared<SteadyClock>(),
  };
}

ProviderClient provider_client_for_slot(const ProviderSetup& setup, KeySlot slot, std::string_view base_url) {
  return provider_client_for_slot(setup.keys, setup.transport, slot, base_url);
}

}  // namespace zu::providers
