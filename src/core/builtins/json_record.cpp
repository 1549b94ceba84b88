/*
 * Reads members out of a JSON object one by one, turning a missing or mistyped member into a
 * refusal text that says where it stands. A record is made from a value only through `open`, since
 * the constructor is private, so unknown names are refused before a reader runs. The typed readers
 * fetch through `required`, directly or by way of `object` and `list`, and word a type mismatch
 * with `expected_a`. A record points at the object's members and does not copy them, so the JSON
 * value must outlive the record and the pointers it hands out.
 */
#include "core/builtins/json_record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace zu::core {

std::expected<JsonRecord, std::string> JsonRecord::open(const JsonValue& value, std::string path,
                                                        std::initializer_list<std::string_view> known) {
  const std::string where = path.empty() ? std::string("the document") : path;
  if (!value.is_object()) return std::unexpected(fmt::format("{}: expected an object", where));
  // Refusing unknown names here means a misspelt optional member is reported instead of being
  // taken for an absent one.
  for (const auto& [name, member] : value.as_object()) {
    if (std::find(known.begin(), known.end(), name) == known.end())
      return std::unexpected(fmt::format("{}: unknown member {}, expected one of {}", where, quote(name),
                                         fmt::join(known, ", ")));
  }
  return JsonRecord(value.as_object(), std::move(path));
}

std::string JsonRecord::member_path(std::string_view name) const {
  return path_.empty() ? std::string(name) : fmt::format("{}.{}", path_, name);
}

std::unexpected<std::string> JsonRecord::expected_a(std::string_view name, std::string_view what) const {
  return std::unexpected(fmt::format("{}: expected {}", member_path(name), what));
}

std::expected<const JsonValue*, std::string> JsonRecord::required(std::string_view name) const {
  const auto it = members_->find(name);
  // The refusal names the container, as in "a.b: missing member c", while a mistyped member is
  // named itself: "a.b.c: expected a text". A member that is present but null passes here and is
  // left to the typed reader.
  if (it == members_->end())
    return std::unexpected(fmt::format("{}: missing member {}", path_.empty() ? "the document" : path_, name));
  return &it->second;
}

std::expected<std::string, std::string> JsonRecord::text(std::string_view name) const {
  ZU_TRY(v, required(name));
  if (!v->is_text()) return expected_a(name, "a text");
  return v->as_text();
}

std::expected<std::optional<std::string>, std::string> JsonRecord::optional_text(std::string_view name) const {
  const auto it = members_->find(name);
  // The lookup bypasses `required` because absence is no error here.
  if (it == members_->end() || it->second.is_null()) return std::nullopt;
  if (!it->second.is_text()) return expected_a(name, "a text or null");
  return it->second.as_text();
}

std::expected<bool, std::string> JsonRecord::boolean(std::string_view name) const {
  ZU_TRY(v, required(name));
  if (!v->is_bool()) return expected_a(name, "true or false");
  return v->as_bool();
}

std::expected<std::uint64_t, std::string> JsonRecord::unsigned_number(std::string_view name,
                                                                      std::uint64_t most) const {
  ZU_TRY(v, required(name));
  // The type test comes first, so the number is read as unsigned only when it is one. The bound is
  // inclusive: with `most` 10, 10 passes and 11 is refused.
  if (!v->is_u64() || v->as_u64() > most) return expected_a(name, fmt::format("a whole number from 0 to {}", most));
  return v->as_u64();
}

std::expected<const JsonObject*, std::string> JsonRecord::object(std::string_view name) const {
  ZU_TRY(v, required(name));
  if (!v->is_object()) return expected_a(name, "an object");
  return &v->as_object();
}

std::expected<const JsonList*, std::string> JsonRecord::list(std::string_view name) const {
  ZU_TRY(v, required(name));
  if (!v->is_list()) return expected_a(name, "a list");
  return &v->as_list();
}

std::expected<std::vector<std::string>, std::string> JsonRecord::text_list(std::string_view name) const {
  ZU_TRY(items, list(name));
  std::vector<std::string> texts;
  texts.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    // Positions count from 0: a number as the second item of "tags" under the path "node" gives
    // "node.tags.1: expected a text". The first bad item ends the reading, and no partial list is
    // returned.
    if (!(*items)[i].is_text())
      return std::unexpected(fmt::format("{}.{}: expected a text", member_path(name), i));
    texts.push_back((*items)[i].as_text());
  }
  return texts;
}

std::expected<NameMap<std::string>, std::string> JsonRecord::text_map(std::string_view name) const {
  ZU_TRY(members, object(name));
  NameMap<std::string> texts;
  texts.reserve(members->size());
  for (const auto& [key, value] : *members) {
    if (!value.is_text()) return std::unexpected(fmt::format("{}.{}: expected a text", member_path(name), key));
    texts.insert_or_assign(key, value.as_text());
  }
  return texts;
}

}  // namespace zu::core
