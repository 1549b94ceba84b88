/*
 * Builds the client value for one provider slot and supplies the helpers that work on it. The base
 * URL loses its trailing slashes here, so join_endpoint can put exactly one slash before the path.
 */
#include "providers/keys/provider_client.hpp"

#include "core/text/unicode_space.hpp"

namespace zu::providers {

ProviderClient provider_client_for_slot(const KeyTable& table, std::shared_ptr<Transport> transport, KeySlot slot,
                                        std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // A slot without a key still yields a client, with a null key; require_key reports that only
  // when the key is needed.
  const KeyTableEntry* entry = table.find(slot);
  return ProviderClient{
      .base_url = std::string(base_url),
      .redactor = key_table_redactor(table),
      .transport = std::move(transport),
      .key = entry ? entry->value : nullptr,
      .slot = slot,
  };
}

std::expected<std::string_view, std::string> require_key(const ProviderClient& client) {
  // Trimming serves only the blank test; the key is returned as stored.
  if (!client.key || core::trim_unicode_space(*client.key).empty())
    return std::unexpected(std::string(key_variable_name(client.slot)) + " is not set");
  return std::string_view(*client.key);
}

std::string join_endpoint(const ProviderClient& client, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  out.reserve(client.base_url.size() + 1 + path.size());
  out.append(client.base_url).append("/").append(path);
  return out;
}

std::string redacted_detail_for(const ProviderClient& client, std::string_view text) {
  return core::redacted_detail(client.redactor, text);
}

}  // namespace zu::providers
