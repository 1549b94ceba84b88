#pragma once
// The provider variables: one key per provider slot, then the base-URL overrides, in the fixed order
// they are read and allowed in `.env`; all of them derived from the provider table.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "providers/keys/provider_table.hpp"

namespace zu::providers {

inline constexpr std::size_t kBaseUrlVariableCount = static_cast<std::size_t>(
    std::ranges::count_if(kProviderTable, [](const ProviderRow& row) { return row.base_url_override; }));

inline constexpr std::array<std::string_view, kKeySlotCount + kBaseUrlVariableCount> kProviderVariables = [] {
  std::array<std::string_view, kKeySlotCount + kBaseUrlVariableCount> names{};
  std::size_t n = 0;
  for (KeySlot slot = 0; slot < kKeySlotCount; ++slot) names[n++] = key_variable_name(slot);
  for (KeySlot slot = 0; slot < kKeySlotCount; ++slot)
    if (!base_url_variable(slot).empty()) names[n++] = base_url_variable(slot);
  return names;
}();

// The slot of a provider name, compared exactly; nothing for any other name ("codex" too).
constexpr std::optional<KeySlot> key_slot_for_provider(std::string_view provider) {
  for (KeySlot slot = 0; slot < kKeySlotCount; ++slot)
    if (provider == kProviderTable[slot].provider) return slot;
  return std::nullopt;
}

}  // namespace zu::providers
