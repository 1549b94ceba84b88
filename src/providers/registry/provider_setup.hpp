#pragma once
// What the engine builds the provider registry from: the key table, the base URLs, the Codex program
// setting, the shared HTTP transport and clock every adapter reaches its provider with, and the folder
// large downloads are spooled to.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/environment.hpp"
#include "providers/keys/provider_client.hpp"
#include "providers/keys/provider_keys.hpp"
#include "providers/transport/transport.hpp"
#include "runtime/calls/call_clock.hpp"

namespace zu::providers {

// The located Codex program, or the text that says why Codex cannot be used.
using CodexSetting = std::expected<std::filesystem::path, std::string>;

struct ProviderSetup {
  KeyTable keys;
  BaseUrls base_urls;
  CodexSetting codex;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<const runtime::CallClock> clock;  // time elapsed since the setup was built
  // Where clips and models are downloaded to unnamed files: the project's cache folder, so that storing
  // them copies within one file system. Empty where nothing is downloaded (stand-in runs).
  std::filesystem::path spool_folder;
};

// The setup of an engine that may make paid calls: the real HTTP transport (User-Agent
// zezuv-ud/0.5.0, connections within 30 seconds, proxies read once from the environment), or the
// offline transport when the network is switched off; a real clock; downloads spooled to the project's
// cache folder. Fails with the transport's own text when it cannot start.
std::expected<ProviderSetup, std::string> prepare_provider_setup(KeyTable keys, BaseUrls base_urls, CodexSetting codex,
                                                                 bool network,
                                                                 const core::EnvironmentSource& environment,
                                                                 std::filesystem::path cache_folder);

// The setup of a stand-in run, from which nothing can reach the network: the offline transport, a
// real clock, the default base URLs and no Codex program.
ProviderSetup offline_provider_setup(KeyTable keys);

// The client of one slot over the setup's key table, shared transport and the slot's base URL; the
// second over its queue host.
ProviderClient provider_client(const ProviderSetup& setup, KeySlot slot);
ProviderClient provider_queue_client(const ProviderSetup& setup, KeySlot slot);

}  // namespace zu::providers
