/*
 * Builds the registry in two passes: the registrations fill a scratch registry with bare adapters,
 * then each entry is registered again in a second one, inside a wrapper holding the full key list.
 * Only the second is returned, and as const. The wrappers share ownership of the inner adapters,
 * so these survive the scratch registry. The setup such a registry is built over is assembled here
 * too.
 */
#include "providers/setup/build_registry.hpp"

#include "providers/codex/codex_locate.hpp"

namespace zu::providers {

std::shared_ptr<const ProviderRegistry> build_registry_with(const ProviderSetup& setup,
                                                           std::span<const ProviderRegistration> registrations) {
  ProviderRegistry first;
  for (ProviderRegistration registration : registrations) registration(first, setup);
  // Longest first matters when one key contains another: masking "abc" before "abcdef" would leave
  // "def" readable.
  std::vector<core::SharedText> secrets = core::secret_list_longest_first(setup.keys.values());
  auto built = std::make_shared<ProviderRegistry>();
  for (const auto& [key, entry] : first.entries())
    built->register_adapter(key.capability, key.provider, wrap_entry(entry, secrets));
  for (const std::shared_ptr<ProviderCloser>& closer : first.closers()) built->add_closer(closer);
  // Moved only now, because wrap_entry copies from this list for each entry.
  built->set_redactor(core::Redactor(std::move(secrets)));
  return built;
}

std::shared_ptr<const ProviderRegistry> stand_in_registry(const ProviderKeys& keys) {
  return build_provider_registry(offline_provider_setup(build_key_table(keys)));
}

// Each exchange holds the inner adapter, so it outlives a registry released while the exchange runs.
boost::asio::awaitable<runtime::ExchangeResult> WrappedCallAdapter::call(const runtime::CallInput& call) {
  // An awaitable starts suspended, so this copy is made when it is first awaited: the wrapper must
  // live until then, and `call` until the exchange ends.
  std::shared_ptr<runtime::CallAdapter> inner = inner_;
  co_return co_await inner->call(call);
}

boost::asio::awaitable<runtime::SubmitResult> WrappedJobAdapter::submit(const runtime::CallInput& call) {
  std::shared_ptr<runtime::JobAdapter> inner = inner_;
  co_return co_await inner->submit(call);
}

boost::asio::awaitable<runtime::CollectResult> WrappedJobAdapter::collect(const runtime::CallInput& call,
                                                                          const core::JsonValue& handle) {
  std::shared_ptr<runtime::JobAdapter> inner = inner_;
  co_return co_await inner->collect(call, handle);
}

runtime::RegistryEntry wrap_entry(const runtime::RegistryEntry& entry, const std::vector<core::SharedText>& secrets) {
  if (const auto* call = std::get_if<std::shared_ptr<runtime::CallAdapter>>(&entry.adapter))
    return runtime::RegistryEntry{std::make_shared<WrappedCallAdapter>(*call, secrets)};
  // std::get throws for any other alternative, so a new adapter kind needs its own branch above.
  const auto& job = std::get<std::shared_ptr<runtime::JobAdapter>>(entry.adapter);
  return runtime::RegistryEntry{std::make_shared<WrappedJobAdapter>(job, secrets)};
}

std::expected<ProviderSetup, std::string> assemble_provider_setup(KeyTable keys, BaseUrls base_urls, bool network_off,
                                                                  const core::EnvironmentSource& environment,
                                                                  std::filesystem::path cache_folder) {
  const bool network = !network_off;
  return prepare_provider_setup(std::move(keys), std::move(base_urls), codex_setting(network, environment), network,
                                environment, std::move(cache_folder));
}

}  // namespace zu::providers
