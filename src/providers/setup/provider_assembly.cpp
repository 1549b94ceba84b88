/*
 * Turns the network-off flag into its opposite once and passes that same value to both
 * codex_setting and prepare_provider_setup, so the Codex lookup and the transport choice agree; a
 * failure comes back as the returned error text.
 */
#include "providers/setup/provider_assembly.hpp"

#include "providers/codex/codex_locate.hpp"

namespace zu::providers {

std::expected<ProviderSetup, std::string> assemble_provider_setup(KeyTable keys, BaseUrls base_urls, bool network_off,
                                                                  const core::EnvironmentSource& environment,
                                                                  std::filesystem::path cache_folder) {
  const bool network = !network_off;
  return prepare_provider_setup(std::move(keys), std::move(base_urls), codex_setting(network, environment), network,
                                environment, std::move(cache_folder));
}

}  // namespace zu::providers
