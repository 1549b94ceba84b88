#include "providers/registry/provider_setup.hpp"

#include <optional>

#include "providers/transport/http_transport.hpp"
#include "providers/transport/offline_transport.hpp"

namespace zu::providers {

namespace {

std::optional<LoopbackTransport>& loopback_transport() {
  static std::optional<LoopbackTransport> settings;
  return settings;
}

}  // namespace

void set_loopback_transport(LoopbackTransport settings) { loopback_transport() = std::move(settings); }

std::expected<ProviderSetup, std::string> prepare_provider_setup(KeyTable keys, BaseUrls base_urls, CodexSetting codex,
                                                                 bool network,
                                                                 const core::EnvironmentSource& environment,
                                                                 std::filesystem::path cache_folder) {
  std::shared_ptr<Transport> transport;
  if (network) {
    HttpTransportOptions options;
    options.environment = &environment;
    if (const auto& loopback = loopback_transport()) {
      options.ca_file = loopback->ca_file;
      options.connect_to = loopback->connect_to;
    }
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
      .clock = std::make_shared<SteadyClock>(),
      .spool_folder = std::move(cache_folder),
  };
}

ProviderSetup offline_provider_setup(KeyTable keys) {
  return ProviderSetup{
      .keys = std::move(keys),
      .base_urls = default_base_urls(),
      .codex = std::unexpected(std::string("Codex is not installed: install it with npm install -g @openai/codex and sign in with codex login, or set VELTO_ZU_TOOL_CODEX")),
      .transport = std::make_shared<OfflineTransport>(),
      .clock = std::make_shared<SteadyClock>(),
  };
}

ProviderClient provider_client_for_slot(const ProviderSetup& setup, KeySlot slot, std::string_view base_url) {
  return provider_client_for_slot(setup.keys, setup.transport, slot, base_url);
}

}  // namespace zu::providers
