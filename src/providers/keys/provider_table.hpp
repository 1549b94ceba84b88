#pragma once
// The one table of the HTTP providers: a row is the whole description of one provider that the
// program reaches with a key of its own. Its key slot is its index; its key variable, base URL and
// base-URL variable, the provider variables read from the environment and `.env`, the refusal
// hints that name them and every list of variables kept from a child's environment are derived from
// the rows, so a provider added here reaches all of them at once. Codex has no row: it holds no key
// of ours.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zu::providers {

struct ProviderRow {
  std::string_view provider;          // as routes name it
  std::string_view display_name;      // as the refusal of its base-URL override names it
  std::string_view key_variable;
  std::string_view default_base_url;
  // Whether `<PROVIDER>_BASE_URL` (the name upper-cased) may override the base URL.
  bool base_url_override = true;
  // The host of the provider's job queue where it has a second one; it takes no override.
  std::string_view queue_base_url = {};
};

inline constexpr std::array kProviderTable = {
    ProviderRow{"nq", "NQ", "NQ_API_KEY", "https://api.nq.velto.dev/v1"},
    ProviderRow{"openai", "OpenAI", "OPENAI_API_KEY", "https://api.openai.com/v1"},
    ProviderRow{"openrouter", "OpenRouter", "OPENROUTER_API_KEY", "https://openrouter.ai/api/v1"},
    ProviderRow{"fal", "fal", "FAL_KEY", "https://fal.run", true, "https://queue.fal.run"},
    ProviderRow{"tripo", "Tripo", "TRIPO_API_KEY", "https://api.tripo3d.ai/v3", false},
    ProviderRow{"elevenlabs", "ElevenLabs", "ELEVENLABS_API_KEY", "https://api.elevenlabs.io/v1"},
};

// A provider's key slot: the index of its row.
using KeySlot = std::uint8_t;
inline constexpr std::size_t kKeySlotCount = kProviderTable.size();

// The slot of a provider named in code: a name that no row has does not compile.
consteval KeySlot provider_slot(std::string_view provider) {
  for (std::size_t i = 0; i < kProviderTable.size(); ++i)
    if (kProviderTable[i].provider == provider) return static_cast<KeySlot>(i);
  throw "no row of the provider table has this name";
}

namespace detail {

struct VariableName {
  std::array<char, 48> text{};
  std::size_t size = 0;
  constexpr std::string_view view() const { return {text.data(), size}; }
};

inline constexpr std::array<VariableName, kKeySlotCount> kBaseUrlVariables = [] {
  constexpr std::string_view suffix = "_BASE_URL";
  std::array<VariableName, kKeySlotCount> names{};
  for (std::size_t i = 0; i < kKeySlotCount; ++i) {
    const ProviderRow& row = kProviderTable[i];
    if (!row.base_url_override) continue;
    if (row.provider.size() + suffix.size() > names[i].text.size()) throw "a provider name is too long";
    VariableName& name = names[i];
    for (char c : row.provider) name.text[name.size++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    for (char c : suffix) name.text[name.size++] = c;
  }
  return names;
}();

}  // namespace detail

// The variable that overrides the slot's base URL; "" where it takes none, or for a number that
// names no slot.
constexpr std::string_view base_url_variable(KeySlot slot) {
  return slot < kKeySlotCount ? detail::kBaseUrlVariables[slot].view() : std::string_view();
}

// The slot's key variable; "" for a number that names no slot.
constexpr std::string_view key_variable_name(KeySlot slot) {
  return slot < kKeySlotCount ? kProviderTable[slot].key_variable : std::string_view();
}

// The provider variables: one key per provider slot, then the base-URL overrides, in the fixed order
// they are read and allowed in `.env`.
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
