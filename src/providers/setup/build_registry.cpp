#include "providers/setup/build_registry.hpp"

#include "providers/registry/wrapped_adapter.hpp"

namespace zu::providers {

std::shared_ptr<const ProviderRegistry> build_registry_with(const ProviderSetup& setup,
                                                           std::span<const ProviderRegistration> registrations) {
  ProviderRegistry first;
  for (ProviderRegistration registration : registrations) registration(first, setup);
  std::vector<core::SharedText> secrets = core::secret_list_longest_first(setup.keys.values());
  auto built = std::make_shared<ProviderRegistry>();
  for (const auto& [key, entry] : first.entries())
    built->register_adapter(key.capability, key.provider, wrap_entry(entry, secrets));
  for (const std::shared_ptr<ProviderCloser>& closer : first.closers()) built->add_closer(closer);
  built->set_redactor(core::Redactor(std::move(secrets)));
  return built;
}

std::shared_ptr<const ProviderRegistry> stand_in_registry(const ProviderKeys& keys) {
  return build_provider_registry(offline_provider_setup(build_key_table(keys)));
}

}  // namespace zu::providers
