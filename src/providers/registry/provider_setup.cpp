#include "providers/registry/provider_setup.hpp"

#include "providers/transport/http_transport.hpp"
#include "providers/transport/transport.hpp"

namespace zu::providers {

std::expected<ProviderSetup, std::string> prepare_provider_setup(KeyTable keys, BaseUrls base_urls, CodexSetting codex,
                                                                 bool network,
                                                                 const core::EnvironmentSource& environment,
                                                                 std::filesystem::path cache_folder) {
  std::shared_ptr<Transport> transport;
  if (network) {
    HttpTransportOptions options;
    // The options keep only the address, so the environment must stay alive while the transport is
    // created.
    options.environment = &environment;
    auto http = HttpTransport::create(std::move(options));
    if (!http) return std::unexpected(std::move(http).error());
    transport = std::move(*http);
  } else {
    transport = std::make_shared<OfflineTransport>();
  }
  return ProviderSetup{
      .keys = std::move(keys),
      .base_urls = std::move(base_urls),
      .codex = std::move(codex),
      .transport = std::move(transport),
      .clock = std::make_shared<runtime::SteadyCallClock>(),
      .spool_folder = std::move(cache_folder),
  };
}

ProviderSetup offline_provider_setup(KeyTable keys) {
  // The codex field holds the error side of its expected, so the setup is complete and code that
  // wants the program finds this text instead. The spool folder is not set and stays an empty
  // path.
  return ProviderSetup{
      .keys = std::move(keys),
      .base_urls = default_base_urls(),
      .codex = std::unexpected(std::string("Codex is not installed: install it with npm install -g @openai/codex and sign in with codex login, or set VELTO_ZU_TOOL_CODEX")),
      .transport = std::make_shared<OfflineTransport>(),
      .clock = std::make_shared<runtime::SteadyCallClock>(),
  };
}

ProviderClient provider_client(const ProviderSetup& setup, KeySlot slot) {
  return provider_client_for_slot(setup.keys, setup.transport, slot, setup.base_urls.base.at(slot));
}

ProviderClient provider_queue_client(const ProviderSetup& setup, KeySlot slot) {
  // Same key slot and transport as provider_client; only the URL table differs.
  return provider_client_for_slot(setup.keys, setup.transport, slot, setup.base_urls.queue.at(slot));
}

}  // namespace zu::providers
