#pragma once
// Values in run records. Step arguments and outputs are evaluation values; records keep them as
// encoded JSON values, one-member objects: {"none": true}, {"value": <plain JSON>}, {"list": [...]},
// {"collection": [[key, value], ...]} and {"file": {digest, kind, name, size[, key]}}. Decoding is
// strict and checks every file against the content store.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"
#include "core/value/value.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

// What decoding asks of the content store.
class StoredFileLookup {
 public:
  virtual ~StoredFileLookup() = default;
  // A stored file of exactly this size under the digest.
  virtual bool has_stored_file(std::string_view digest, std::uint64_t size) const = 0;
  // The file value of a stored file, or the text of why it cannot be described.
  virtual std::expected<core::FileRef, std::string> describe_stored_file(const FileEntry& entry) const = 0;
};

// The lookup over a run's content store.
class StoreFileLookup final : public StoredFileLookup {
 public:
  explicit StoreFileLookup(const Store& store) : store_(store) {}
  bool has_stored_file(std::string_view digest, std::uint64_t size) const override;
  std::expected<core::FileRef, std::string> describe_stored_file(const FileEntry& entry) const override;

 private:
  const Store& store_;
};

// A plain list nested this deep or deeper is kept in the one-level `value` form.
inline constexpr std::size_t kPlainListDepth = 255;

// Never fails. Null and missing values both become `none`.
core::JsonValue encode_event_value(const core::Value& value);

// The value an encoded value stands for (`none` gives null). Refusals: "an event holds a value that is
// not encoded", "an event names a file it does not describe", "the file {} is not in the store", or
// the store's own text of why a file cannot be described.
std::expected<core::Value, std::string> decode_event_value(const core::JsonValue& encoded,
                                                           const StoredFileLookup& store);

// A JSON object from named items in their order, each item converted; a name met again keeps its first
// place and takes the later item.
template <typename Items, typename Convert>
core::JsonObject map_from_entries(const Items& items, Convert convert) {
  core::JsonObject out;
  for (const auto& [name, item] : items) out.insert_or_assign(std::string(name), convert(item));
  return out;
}

// The rows of that family the run's records use.
// `with` of node_started, `outputs` of node_finished and run_finished.
template <typename Items>
core::JsonObject encoded_value_map(const Items& items) {
  return map_from_entries(items, [](const core::Value& v) { return encode_event_value(v); });
}
// The `inputs` of the run's plan copy.
template <typename Items>
core::JsonObject plain_value_map(const Items& items) {
  return map_from_entries(items, [](const core::Value& v) { return core::value_to_json_plain(v); });
}
// Texts as JSON strings: the `routes` of node_started, the `read` of stored result records.
template <typename Items>
core::JsonObject text_map(const Items& items) {
  return map_from_entries(items, [](const std::string& s) { return core::JsonValue(s); });
}

}  // namespace zu::runtime
