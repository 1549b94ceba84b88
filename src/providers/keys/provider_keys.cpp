/*
 * Merges the environment and `.env` into one set of provider variables, then derives the key
 * table, the Redactor and the base URLs from it. Load the keys first and build the table from them
 * next, because provider_base_urls needs both: the keys for the overrides, the table for the
 * secrets no override may contain.
 */
#include "providers/keys/provider_keys.hpp"

#include "core/text/unicode_space.hpp"
#include "providers/keys/dotenv.hpp"

namespace zu::providers {

const ProviderVariable* ProviderKeys::find(std::string_view name) const {
  auto it = variables_.find(name);
  return it == variables_.end() ? nullptr : &it->second;
}

void ProviderKeys::set(std::string_view name, std::string_view value, KeySource source) {
  std::string_view trimmed = core::trim_unicode_space(value);
  // A blank value returns before the map is touched, so a value stored earlier under that name
  // stays.
  if (trimmed.empty()) return;
  variables_.insert_or_assign(std::string(name), ProviderVariable{std::string(trimmed), source});
}

std::vector<std::string> ProviderKeys::names() const {
  std::vector<std::string> out;
  out.reserve(variables_.size());
  for (const auto& [name, variable] : variables_) out.push_back(name);
  return out;
}

std::vector<core::SharedText> KeyTable::values() const {
  std::vector<core::SharedText> out;
  // Slots without a key are skipped, so a position in the result is not a slot number.
  for (const auto& slot : slots_)
    if (slot) out.push_back(slot->value);
  return out;
}

std::expected<ProviderKeys, std::string> load_provider_keys(const core::EnvironmentSource& environment,
                                                            const std::optional<std::filesystem::path>& dotenv) {
  const auto switch_value = environment.get("VELTO_ZU_DISABLE_DOTENV");
  // Only "1" after trimming turns the file off: " 1 " does, while "true", "0" or an unset variable
  // leave it on.
  const bool dotenv_on = !switch_value || core::trim_unicode_space(*switch_value) != "1";
  DotenvEntries entries;
  if (dotenv && dotenv_on) {
    auto read = read_dotenv(*dotenv, kProviderVariables);
    // A problem in `.env` fails the whole load, even when the environment alone holds every
    // variable.
    if (!read) return std::unexpected(std::move(read).error());
    entries = std::move(*read);
  }
  ProviderKeys keys;
  for (std::string_view name : kProviderVariables) {
    // A blank variable counts as unset, so an empty export does not hide the value in `.env`.
    if (auto value = environment.get(name); value && !core::trim_unicode_space(*value).empty()) {
      keys.set(name, *value, KeySource::Environment);
      continue;
    }
    if (auto it = entries.find(name); it != entries.end()) keys.set(name, it->second, KeySource::Dotenv);
  }
  return keys;
}

namespace {

// The slot of a key variable found, with its value and source; nothing when absent.
std::optional<std::pair<KeySlot, KeyTableEntry>> key_entry_for_slot(const ProviderKeys& keys, KeySlot slot) {
  const ProviderVariable* variable = keys.find(key_variable_name(slot));
  if (variable == nullptr) return std::nullopt;
  return std::pair{slot, KeyTableEntry{core::share_text(variable->value), variable->source}};
}

}  // namespace

KeyTable build_key_table(const ProviderKeys& keys) {
  KeyTable table;
  for (KeySlot slot = 0; slot < kKeySlotCount; ++slot)
    if (auto entry = key_entry_for_slot(keys, slot)) table.set(slot, std::move(entry->second));
  return table;
}

std::optional<KeySource> key_source(const KeyTable& table, KeySlot slot) {
  const KeyTableEntry* entry = table.find(slot);
  if (entry == nullptr) return std::nullopt;
  return entry->source;
}

core::Redactor key_table_redactor(const KeyTable& table) { return core::new_redactor(table.values()); }

BaseUrls default_base_urls() {
  BaseUrls urls;
  for (KeySlot slot = 0; slot < kKeySlotCount; ++slot) {
    urls.base[slot] = kProviderTable[slot].default_base_url;
    urls.queue[slot] = kProviderTable[slot].queue_base_url;
  }
  return urls;
}

std::expected<BaseUrls, std::string> provider_base_urls(const ProviderKeys& keys, const KeyTable& table,
                                                        const BaseUrlCheck& check_base_url) {
  BaseUrls urls = default_base_urls();
  // The secrets of all slots are tested against each override, so OPENAI_BASE_URL is also refused
  // when it contains the value of FAL_KEY.
  const std::vector<core::SharedText> secrets = table.values();
  for (KeySlot slot = 0; slot < kKeySlotCount; ++slot) {
    const std::string_view name = base_url_variable(slot);
    // A row with base_url_override false, such as tripo, has an empty variable name and keeps its
    // default.
    if (name.empty()) continue;
    const ProviderVariable* variable = keys.find(name);
    if (variable == nullptr) continue;
    // An empty secret must be skipped because find("") matches at position 0 and would refuse
    // every override. The error names the variable but leaves out its value.
    for (const core::SharedText& secret : secrets)
      if (!secret->empty() && variable->value.find(*secret) != std::string::npos)
        return std::unexpected(std::string(name) + " holds a credential");
    auto checked = check_base_url(kProviderTable[slot].display_name, variable->value);
    if (!checked) return std::unexpected(std::string(name) + ": " + checked.error());
    // Only the base URL is replaced; the queue host stays at its default even when the base is
    // overridden.
    urls.base[slot] = std::move(*checked);
  }
  return urls;
}

}  // namespace zu::providers
