#pragma once
// Reading the program's own JSON documents into records: every member known, required ones present,
// each of its JSON type. Refusals name the member by its dotted path.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/spec/name_map.hpp"

namespace zu::core {

class JsonRecord {
 public:
  // Refuses a value that is not an object, or that has a member outside `known`.
  static std::expected<JsonRecord, std::string> open(const JsonValue& value, std::string path,
                                                     std::initializer_list<std::string_view> known);

  std::expected<const JsonValue*, std::string> required(std::string_view name) const;
  std::expected<std::string, std::string> text(std::string_view name) const;
  // Absent or null gives none.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view name) const;
  std::expected<bool, std::string> boolean(std::string_view name) const;
  std::expected<std::uint64_t, std::string> unsigned_number(std::string_view name, std::uint64_t most) const;
  std::expected<const JsonObject*, std::string> object(std::string_view name) const;
  std::expected<const JsonList*, std::string> list(std::string_view name) const;
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view name) const;
  std::expected<NameMap<std::string>, std::string> text_map(std::string_view name) const;

  // "<path>.<name>", or the name alone at the top.
  std::string member_path(std::string_view name) const;

 private:
  JsonRecord(const JsonObject& members, std::string path) : members_(&members), path_(std::move(path)) {}
  std::unexpected<std::string> expected_a(std::string_view name, std::string_view what) const;

  const JsonObject* members_;
  std::string path_;
};

}  // namespace zu::core
