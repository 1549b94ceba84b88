#pragma once
// The one assembly of the provider setup of an engine that may make paid calls: the Codex program
// located (or why it is not), the HTTP transport (or, with the network switched off, the transport
// that sends nothing), and the real clock, over the keys and base URLs read before.

#include <expected>
#include <filesystem>
#include <string>

#include "core/util/environment.hpp"
#include "providers/keys/base_urls.hpp"
#include "providers/keys/provider_keys.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/transport/offline_transport.hpp"

namespace zu::providers {

// VELTO_ZU_NETWORK, trimmed, is "off" in any case: the transport's own switch, read the same way.
inline bool network_switched_off(const core::EnvironmentSource& environment) { return !network_enabled(environment); }

// Fails with the transport's text when it cannot start (the engine words it "cannot start the
// provider transport: <text>"). `cache_folder` is where large downloads are spooled.
std::expected<ProviderSetup, std::string> assemble_provider_setup(KeyTable keys, BaseUrls base_urls, bool network_off,
                                                                  const core::EnvironmentSource& environment,
                                                                  std::filesystem::path cache_folder);

}  // namespace zu::providers
