#pragma once
// The one assembly of the provider setup of an engine that may make paid calls: the Codex program
// located (or why it is not), the HTTP transport (or, with the network switched off, the transport
// that sends nothing), and the real clock, over the keys and base URLs read before.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/environment.hpp"
#include "providers/keys/base_urls.hpp"
#include "providers/keys/provider_keys.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/transport/offline_transport.hpp"

namespace zu::providers {

// The Codex program inside the ChatGPT application bundle, looked at last.
inline constexpr std::string_view kCodexBundlePath = "/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex";
inline constexpr std::string_view kCodexNetworkOff = "Codex was not started: VELTO_ZU_NETWORK is off";
inline constexpr std::string_view kCodexNotInstalled =
    "Codex is not installed: install it with npm install -g @openai/codex and sign in with codex login, or set "
    "VELTO_ZU_TOOL_CODEX";

// VELTO_ZU_NETWORK, trimmed, is "off" in any case: the transport's own switch, read the same way.
inline bool network_switched_off(const core::EnvironmentSource& environment) { return !network_enabled(environment); }

// Where the Codex program is, read through the environment with the bundle path as the last place.
using CodexLocator =
    std::function<std::optional<std::filesystem::path>(const core::EnvironmentSource& environment,
                                                       const std::filesystem::path& bundle)>;
// Finds nothing: the locator until the Codex adapter supplies its own.
std::optional<std::filesystem::path> no_codex_program(const core::EnvironmentSource&, const std::filesystem::path&);

// Fails with the transport's text when it cannot start (the engine words it "cannot start the
// provider transport: <text>").
std::expected<ProviderSetup, std::string> assemble_provider_setup(KeyTable keys, BaseUrls base_urls, bool network_off,
                                                                  const core::EnvironmentSource& environment,
                                                                  const CodexLocator& locate_codex = no_codex_program);

}  // namespace zu::providers
