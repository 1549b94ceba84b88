#include "providers/keys/base_urls.hpp"

namespace zu::providers {

BaseUrls default_base_urls() {
  BaseUrls urls;
  for (KeySlot slot = 0; slot < kKeySlotCount; ++slot) {
    urls.base[slot] = kProviderTable[slot].default_base_url;
    urls.queue[slot] = kProviderTable[slot].queue_base_url;
  }
  return urls;
}

std::expected<BaseUrls, std::string> provider_base_urls(const ProviderKeys& keys, const KeyTable& table,
                                                        const BaseUrlCheck& check_base_url) {
  BaseUrls urls = default_base_urls();
  const std::vector<core::SharedText> secrets = table.values();
  for (KeySlot slot = 0; slot < kKeySlotCount; ++slot) {
    const std::string_view name = base_url_variable(slot);
    if (name.empty()) continue;
    const ProviderVariable* variable = keys.find(name);
    if (variable == nullptr) continue;
    for (const core::SharedText& secret : secrets)
      if (!secret->empty() && variable->value.find(*secret) != std::string::npos)
        return std::unexpected(std::string(name) + " holds a credential");
    auto checked = check_base_url(kProviderTable[slot].display_name, variable->value);
    if (!checked) return std::unexpected(std::string(name) + ": " + checked.error());
    urls.base[slot] = std::move(*checked);
  }
  return urls;
}

}  // namespace zu::providers
