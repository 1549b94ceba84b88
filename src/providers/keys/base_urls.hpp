#pragma once
// The base URL of each HTTP provider: its public API endpoint, or a checked override from the
// provider variables; and the host of its job queue where its row names one.

#include <array>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "providers/keys/provider_keys.hpp"
#include "providers/keys/provider_table.hpp"

namespace zu::providers {

// By key slot.
struct BaseUrls {
  std::array<std::string, kKeySlotCount> base;
  std::array<std::string, kKeySlotCount> queue;  // "" where the provider has no queue host
};

// The providers' public endpoints.
BaseUrls default_base_urls();

// The check of one override: (the provider's display name, the value) to the normalized URL or the
// refusal text. The transport owns the real check; it is passed in.
using BaseUrlCheck =
    std::function<std::expected<std::string, std::string>(std::string_view display_name, std::string_view value)>;

// The defaults with every override the keys hold, in the provider table's order. An override that
// holds any key fails with "<VARIABLE> holds a credential" before it is checked; a refusal of the
// check fails with "<VARIABLE>: <refusal>". The first failure ends it.
std::expected<BaseUrls, std::string> provider_base_urls(const ProviderKeys& keys, const KeyTable& table,
                                                        const BaseUrlCheck& check_base_url);

}  // namespace zu::providers
