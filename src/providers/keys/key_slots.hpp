#pragma once
// The provider variables: one key per provider slot, then the base-URL overrides, in the fixed order
// they are read and allowed in `.env`; all of them rows of the provider table.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "providers/keys/provider_table.hpp"

namespace zu::providers {

// One provider's key: 0 nq, 1 openai, 2 openrouter, 3 fal, 4 tripo, 5 elevenlabs. Codex has none.
using KeySlot = std::uint8_t;
inline constexpr std::size_t kKeySlotCount = kProviderTable.size();

inline constexpr std::size_t kBaseUrlVariableCount = static_cast<std::size_t>(
    std::ranges::count_if(kProviderTable, [](const ProviderRow& row) { return !row.base_url_variable.empty(); }));

inline constexpr std::array<std::string_view, kKeySlotCount + kBaseUrlVariableCount> kProviderVariables = [] {
  std::array<std::string_view, kKeySlotCount + kBaseUrlVariableCount> names{};
  std::size_t n = 0;
  for (const ProviderRow& row : kProviderTable) names[n++] = row.key_variable;
  for (const ProviderRow& row : kProviderTable)
    if (!row.base_url_variable.empty()) names[n++] = row.base_url_variable;
  return names;
}();

// The slot's key variable; "" for a number that names no slot.
constexpr std::string_view key_variable_name(KeySlot slot) {
  return slot < kKeySlotCount ? kProviderVariables[slot] : std::string_view();
}

// The slot of a provider name, compared exactly; nothing for any other name ("codex" too).
std::optional<KeySlot> key_slot_for_provider(std::string_view provider);

}  // namespace zu::providers
