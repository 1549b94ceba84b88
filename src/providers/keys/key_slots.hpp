#pragma once
// The provider variables: six keys, one per provider slot, and five base-URL overrides, in the fixed
// order they are read and allowed in `.env`.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zu::providers {

// One provider's key: 0 nq, 1 openai, 2 openrouter, 3 fal, 4 tripo, 5 elevenlabs. Codex has none.
using KeySlot = std::uint8_t;
inline constexpr std::size_t kKeySlotCount = 6;

inline constexpr std::array<std::string_view, 11> kProviderVariables = {
    "NQ_API_KEY",          "OPENAI_API_KEY", "OPENROUTER_API_KEY", "FAL_KEY",
    "TRIPO_API_KEY",       "ELEVENLABS_API_KEY", "NQ_BASE_URL",    "OPENAI_BASE_URL",
    "OPENROUTER_BASE_URL", "FAL_BASE_URL",   "ELEVENLABS_BASE_URL",
};

// The slot's key variable; "" for a number that names no slot.
constexpr std::string_view key_variable_name(KeySlot slot) {
  return slot < kKeySlotCount ? kProviderVariables[slot] : std::string_view();
}

// The slot of a provider name, compared exactly; nothing for any other name ("codex" too).
std::optional<KeySlot> key_slot_for_provider(std::string_view provider);

}  // namespace zu::providers
