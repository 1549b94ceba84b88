/*
 * Maps a provider name to its key slot by an exact, case-sensitive search of the provider table.
 */
#include "providers/keys/key_slots.hpp"

namespace zu::providers {

std::optional<KeySlot> key_slot_for_provider(std::string_view provider) {
  for (std::size_t i = 0; i < kProviderTable.size(); ++i)
    if (provider == kProviderTable[i].provider) return static_cast<KeySlot>(i);
  return std::nullopt;
}

}  // namespace zu::providers
