#pragma once
// Provider keys and base-URL overrides as found in the environment and `.env`, the key table by
// provider slot that the clients and every Redactor take their secret values from, and the base URL
// of each HTTP provider (its public endpoint or a checked override; the host of its job queue where its
// row names one). These types have no text form: a value is reached only by asking for it.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/redact/redactor.hpp"
#include "core/util/environment.hpp"
#include "providers/keys/provider_table.hpp"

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

// Each provider's base URLs, by key slot.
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
