#pragma once
// Provider keys and base-URL overrides as found in the environment and `.env`, and the key table by
// provider slot that the clients and every Redactor take their secret values from. These types have
// no text form: a value is reached only by asking for it.

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/redact/redactor.hpp"
#include "core/util/environment.hpp"
#include "providers/keys/key_slots.hpp"

namespace zu::providers {

enum class KeySource : std::uint8_t { Environment = 0, Dotenv = 1 };

struct ProviderVariable {
  std::string value;  // trimmed, never empty
  KeySource source = KeySource::Environment;
};

// The provider variables that were found with a value that is not blank, by name in byte order.
class ProviderKeys {
 public:
  const ProviderVariable* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const noexcept { return variables_.size(); }
  // Stores the value trimmed; a blank value stores nothing.
  void set(std::string_view name, std::string_view value, KeySource source);
  // The names held, in byte order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, ProviderVariable, std::less<>> variables_;
};

struct KeyTableEntry {
  core::SharedText value;
  KeySource source = KeySource::Environment;
};

// The key of every slot whose key variable is present, in slot order.
class KeyTable {
 public:
  const KeyTableEntry* find(KeySlot slot) const {
    return slot < slots_.size() && slots_[slot] ? &*slots_[slot] : nullptr;
  }
  // A number that names no slot is ignored.
  void set(KeySlot slot, KeyTableEntry entry) {
    if (slot < slots_.size()) slots_[slot] = std::move(entry);
  }
  // Every key value in slot order (the Redactor's input).
  std::vector<core::SharedText> values() const;

 private:
  std::array<std::optional<KeyTableEntry>, kKeySlotCount> slots_;
};

// Reads the provider variables: the environment wins; a variable unset or blank there is taken
// from `.env` when a path is given and VELTO_ZU_DISABLE_DOTENV is not "1" (trimmed).
std::expected<ProviderKeys, std::string> load_provider_keys(const core::EnvironmentSource& environment,
                                                            const std::optional<std::filesystem::path>& dotenv);

KeyTable build_key_table(const ProviderKeys& keys);
// Where a slot's key came from; nothing when it is missing.
std::optional<KeySource> key_source(const KeyTable& table, KeySlot slot);

// The Redactor of every key the table holds.
core::Redactor key_table_redactor(const KeyTable& table);

}  // namespace zu::providers
