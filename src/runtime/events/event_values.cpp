/*
 * Turns evaluation values into the one-member JSON objects kept in run records, and back again.
 * Encoding recurses through lists and collections, tagging each element with its form, and hands
 * the remaining plain data over whole. Decoding picks the branch by that single member name and
 * recurses the same way, giving up at the first part it refuses. File references are the one form
 * that needs outside state: they are checked and described through the lookup the caller passes
 * in.
 */
#include "runtime/events/event_values.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

namespace zu::runtime {

namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;
using core::Value;
using core::ValueKind;

constexpr std::string_view kNotEncoded = "an event holds a value that is not encoded";
constexpr std::string_view kBadFile = "an event names a file it does not describe";

// Missing is left out on purpose: a list holding a missing value does not count as plain, so that
// element is written as `none` by the list form.
bool is_plain_scalar(ValueKind k) {
  return k == ValueKind::Null || k == ValueKind::Bool || k == ValueKind::Number || k == ValueKind::Text;
}

// The depth of a value made of plain data only, or none as soon as anything else is met.
std::optional<std::size_t> plain_height(const Value& value) {
  std::size_t deepest = 0;
  // An explicit stack keeps deep nesting off the call stack. The pointers point into `value`,
  // which must stay unchanged during the walk. A scalar or an empty list measures 0, [[1]]
  // measures 2, and object levels count like list levels.
  std::vector<std::pair<const Value*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > deepest) deepest = depth;
    if (v->is_list()) {
      for (const Value& item : v->as_list()) stack.emplace_back(&item, depth + 1);
    } else if (v->is_object()) {
      for (const auto& [name, member] : v->as_object()) stack.emplace_back(&member, depth + 1);
    } else if (!is_plain_scalar(v->kind())) {
      return std::nullopt;
    }
  }
  return deepest;
}

// Builds the wrapper of every encoded form; decode_event_value refuses an object with any other
// number of members.
JsonValue one_member(std::string_view name, JsonValue value) {
  JsonObject out;
  out.emplace(std::string(name), std::move(value));
  return JsonValue(std::move(out));
}

// `shallow` says the value is known to be plain and less deep than the `value` form's threshold, so
// that a long plain list is measured once, not at every level.
JsonValue encode(const Value& value, bool shallow) {
  switch (value.kind()) {
    case ValueKind::Null:
    case ValueKind::Missing: return one_member("none", true);
    case ValueKind::List: {
      if (!shallow) {
        if (auto height = plain_height(value)) {
          // The list form spends an object and an array on each level: [[1]] becomes {"list":
          // [{"list": [{"value": 1}]}]}, five containers deep for two lists. A plain list of
          // height 255 or more is therefore written whole, while one of height 254 still takes the
          // list form.
          if (*height >= kPlainListDepth) return one_member("value", core::value_to_json_plain(value));
          shallow = true;
        }
      }
      JsonList items;
      items.reserve(value.as_list().size());
      // When the list was not plain, `shallow` is still false, so each inner list is measured by
      // itself and a deep plain one can still take the `value` form.
      for (const Value& item : value.as_list()) items.push_back(encode(item, shallow));
      return one_member("list", JsonValue(std::move(items)));
    }
    case ValueKind::File: {
      const core::FileRef& f = value.as_file();
      JsonObject file;
      file.emplace("digest", JsonValue(f.digest));
      file.emplace("kind", JsonValue(f.kind));
      file.emplace("name", JsonValue(f.name));
      file.emplace("size", JsonValue(f.size));
      if (f.key && !f.key->empty()) file.emplace("key", JsonValue(*f.key));
      return one_member("file", JsonValue(std::move(file)));
    }
    case ValueKind::Collection: {
      JsonList entries;
      entries.reserve(value.as_collection().entries.size());
      // Entries are written as [key, value] arrays rather than object members, so their order and
      // any repeated keys survive.
      for (const core::CollectionEntry& entry : value.as_collection().entries) {
        JsonList pair;
        pair.reserve(2);
        pair.emplace_back(entry.key);
        pair.push_back(encode(entry.value, false));
        entries.emplace_back(std::move(pair));
      }
      return one_member("collection", JsonValue(std::move(entries)));
    }
    default: return one_member("value", core::value_to_json_plain(value));
  }
}

std::expected<Value, std::string> decode_file(const JsonValue& body, const StoredFileLookup& store) {
  if (!body.is_object()) return std::unexpected(std::string(kBadFile));
  // An unknown member refuses the whole file, so a new member written by encode must be added here
  // too.
  for (const auto& [name, member] : body.as_object())
    if (name != "digest" && name != "kind" && name != "name" && name != "size" && name != "key")
      return std::unexpected(std::string(kBadFile));
  const JsonValue* digest = body.find("digest");
  const JsonValue* kind = body.find("kind");
  const JsonValue* name = body.find("name");
  const JsonValue* size = body.find("size");
  const JsonValue* key = body.find("key");
  if (!digest || !digest->is_text() || !core::is_digest(digest->as_text()) || !kind || !kind->is_text() || !name ||
      !name->is_text() || !size || !size->is_u64() || (key && !key->is_text()))
    return std::unexpected(std::string(kBadFile));
  // The size is part of the question: a digest stored with another size gets this same refusal.
  if (!store.has_stored_file(digest->as_text(), size->as_u64()))
    return std::unexpected(fmt::format("the file {} is not in the store", digest->as_text()));
  FileEntry entry{digest->as_text(), kind->as_text(), name->as_text(), std::nullopt, size->as_u64()};
  // An empty key is read as no key, matching encode, which leaves an empty one out.
  if (key && !key->as_text().empty()) entry.key = key->as_text();
  auto described = store.describe_stored_file(entry);
  if (!described) return std::unexpected(std::move(described).error());
  return Value(std::move(*described));
}

}  // namespace

bool StoreFileLookup::has_stored_file(std::string_view digest, std::uint64_t size) const {
  // The qualification is needed: inside the class the bare name would find this member instead of
  // the free function.
  return runtime::has_stored_file(store_, digest, size);
}

std::expected<core::FileRef, std::string> StoreFileLookup::describe_stored_file(const FileEntry& entry) const {
  auto described = runtime::describe_stored_file(store_, entry);
  if (!described) return std::unexpected(described.error().message());
  return std::move(*described);
}

JsonValue encode_event_value(const Value& value) { return encode(value, false); }

std::expected<Value, std::string> decode_event_value(const JsonValue& encoded, const StoredFileLookup& store) {
  if (!encoded.is_object() || encoded.as_object().size() != 1) return std::unexpected(std::string(kNotEncoded));
  // The size check above guarantees that begin() points at a member.
  const auto& [form, body] = *encoded.as_object().begin();
  if (form == "none") {
    if (!body.is_bool() || !body.as_bool()) return std::unexpected(std::string(kNotEncoded));
    return Value();
  }
  // The body is taken as plain JSON, so an object such as {"none": true} inside it is not read as
  // an encoded form.
  if (form == "value") return core::value_from_json(body);
  if (form == "list") {
    if (!body.is_list()) return std::unexpected(std::string(kNotEncoded));
    core::ValueList items;
    items.reserve(body.as_list().size());
    for (const JsonValue& item : body.as_list()) {
      auto decoded = decode_event_value(item, store);
      if (!decoded) return decoded;
      items.push_back(std::move(*decoded));
    }
    return Value(std::move(items));
  }
  if (form == "collection") {
    if (!body.is_list()) return std::unexpected(std::string(kNotEncoded));
    core::Collection collection;
    collection.entries.reserve(body.as_list().size());
    for (const JsonValue& item : body.as_list()) {
      // The length is tested before the elements are indexed, and the key must be a text.
      if (!item.is_list() || item.as_list().size() != 2 || !item.as_list()[0].is_text())
        return std::unexpected(std::string(kNotEncoded));
      auto decoded = decode_event_value(item.as_list()[1], store);
      if (!decoded) return decoded;
      collection.entries.push_back({item.as_list()[0].as_text(), std::move(*decoded)});
    }
    return Value(std::move(collection));
  }
  if (form == "file") return decode_file(body, store);
  return std::unexpected(std::string(kNotEncoded));
}

}  // namespace zu::runtime
