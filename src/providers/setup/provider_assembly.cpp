#include "providers/setup/provider_assembly.hpp"

namespace zu::providers {

std::optional<std::filesystem::path> no_codex_program(const core::EnvironmentSource&, const std::filesystem::path&) {
  return std::nullopt;
}

std::expected<ProviderSetup, std::string> assemble_provider_setup(KeyTable keys, BaseUrls base_urls, bool network_off,
                                                                  const core::EnvironmentSource& environment,
                                                                  const CodexLocator& locate_codex) {
  CodexSetting codex = std::unexpected(std::string(kCodexNetworkOff));
  if (!network_off) {
    if (auto found = locate_codex(environment, std::filesystem::path(kCodexBundlePath)))
      codex = std::move(*found);
    else
      codex = std::unexpected(std::string(kCodexNotInstalled));
  }
  return prepare_provider_setup(std::move(keys), std::move(base_urls), std::move(codex), !network_off, environment);
}

}  // namespace zu::providers
