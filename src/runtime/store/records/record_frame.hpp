#pragma once
// What the three kinds of store record share: the record file (one canonical JSON object), the
// reading frame that takes a record apart member by member and stops at its first fault with a worded
// message, the member readers the kinds have in common, the file entry and route forms, and the one
// writer of record files.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/store_error.hpp"

namespace zu::runtime {

// A reader's value, or the message of the first problem.
template <typename T>
using ReadResult = std::expected<T, std::string>;

// The route that call and job records name: "<model>@<provider>" and the route entry's fingerprint.
struct CallRoute {
  std::string id;
  std::string fingerprint;
  friend bool operator==(const CallRoute&, const CallRoute&) = default;
};

// One take number per regenerating level, outermost first, each from 1.
using Take = std::vector<std::uint32_t>;

// "null", "a boolean", "a number", "text", "a list", "an object".
std::string_view json_type_name(const core::JsonValue& value);
// The canonical text, cut to 57 characters and "..." when it is longer than 60.
std::string short_json(const core::JsonValue& value);

ReadResult<const core::JsonObject*> expect_object(const core::JsonValue& value, std::string_view label);
ReadResult<const core::JsonList*> expect_list(const core::JsonValue& value, std::string_view label);
ReadResult<void> check_record_kind(const core::JsonObject& object, std::string_view expected, std::string_view label);
// The first missing required member, else the first member that is neither required nor optional.
ReadResult<void> check_members(const core::JsonObject& object, std::string_view label,
                               std::initializer_list<std::string_view> required,
                               std::optional<std::string_view> optional = std::nullopt);

// Member readers, called once check_members has passed.
ReadResult<std::string> read_text_member(const core::JsonObject& object, std::string_view member,
                                         std::string_view label);
ReadResult<std::string> read_digest_member(const core::JsonObject& object, std::string_view member,
                                           std::string_view label);
ReadResult<std::string> read_capability(const core::JsonObject& object, std::string_view label);
ReadResult<core::JsonValue> read_request(const core::JsonObject& object, std::string_view label);
ReadResult<Take> read_take(const core::JsonObject& object, std::string_view label);
// One take number: an integer from 1 to 4294967295, a float only when integral and within 2^53.
ReadResult<std::uint32_t> read_take_number(const core::JsonValue& value, std::string_view label);
ReadResult<std::optional<core::Usd>> read_cost_usd(const core::JsonValue& value, std::string_view label);

// Dotted segments, each a lower-case letter then lower-case letters, digits and "_".
bool is_capability_name(std::string_view name);

ReadResult<CallRoute> read_call_route(const core::JsonValue& value);
core::JsonValue write_call_route(const CallRoute& route);
// A file entry, label "a file entry"; `key` is an unknown member unless allowed.
ReadResult<FileEntry> read_file_entry(const core::JsonValue& value, bool key_allowed);
core::JsonValue write_file_entry(const FileEntry& entry);
core::JsonValue write_take(const Take& take);
// A cost as a JSON number of dollars, or null.
core::JsonValue write_cost_usd(const std::optional<core::Usd>& cost);

// The parsed record at a store-relative path, or nothing for any failure (missing, not UTF-8, not JSON).
std::optional<core::JsonValue> read_record_json(const Store& store, std::string_view relative_path);
// Passes the prune guard, then writes the value's canonical text whole.
StoreResult<void> write_record_file(const Store& store, std::string_view relative_path, const core::JsonValue& value,
                                    bool read_only);
// The save frame's refusal of a record that names a file the store lacks.
StoreError names_missing_file(std::string_view record_path, std::string_view digest);

}  // namespace zu::runtime
