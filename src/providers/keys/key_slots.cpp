#include "providers/keys/key_slots.hpp"

namespace zu::providers {

std::optional<KeySlot> key_slot_for_provider(std::string_view provider) {
  constexpr std::array<std::string_view, kKeySlotCount> kProviders = {"nq",  "openai", "openrouter",
                                                                      "fal", "tripo",  "elevenlabs"};
  for (std::size_t i = 0; i < kProviders.size(); ++i)
    if (provider == kProviders[i]) return static_cast<KeySlot>(i);
  return std::nullopt;
}

}  // namespace zu::providers
