#include "providers/keys/base_urls.hpp"

namespace zu::providers {

BaseUrls default_base_urls() {
  BaseUrls urls;
  for (const ProviderRow& row : kProviderTable) urls.*row.base_url = row.default_base_url;
  urls.fal_queue = kFalQueueBaseUrl;
  return urls;
}

std::expected<BaseUrls, std::string> provider_base_urls(const ProviderKeys& keys, const KeyTable& table,
                                                        const BaseUrlCheck& check_base_url) {
  BaseUrls urls = default_base_urls();
  const std::vector<core::SharedText> secrets = table.values();
  for (const ProviderRow& row : kProviderTable) {
    if (row.base_url_variable.empty()) continue;
    const ProviderVariable* variable = keys.find(row.base_url_variable);
    if (variable == nullptr) continue;
    for (const core::SharedText& secret : secrets)
      if (!secret->empty() && variable->value.find(*secret) != std::string::npos)
        return std::unexpected(std::string(row.base_url_variable) + " holds a credential");
    auto checked = check_base_url(row.display_name, variable->value);
    if (!checked) return std::unexpected(std::string(row.base_url_variable) + ": " + checked.error());
    urls.*row.base_url = std::move(*checked);
  }
  return urls;
}

}  // namespace zu::providers
