#pragma once
// What the three kinds of store record share: the record file (one canonical JSON object), the codecs
// of their members in the labelled words of core/record (a refusal names the member and the record it
// stands in, and a record stops at its first fault), the file entry and route records, and the one
// writer of record files. Each kind is one labelled record declaration, which both reads and writes it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/record/codec.hpp"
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

using core::short_json;

// A store record read with its declaration: the record, or the words of its first fault.
template <core::Codec C>
ReadResult<typename C::value_type> read_store_record(const C& codec, core::JsonValue value) {
  auto read = core::read_with(codec, std::move(value));
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// Dotted segments, each a lower-case letter then lower-case letters, digits and "_".
bool is_capability_name(std::string_view name);

// ---- The members' codecs ----

// Text.
struct StoreTextCodec {
  using value_type = std::string;
  core::CheckResult check_at(const core::JsonValue& v, core::MemberPlace place) const;
  std::string take(core::JsonValue& v) const { return std::move(v.as_text()); }
  core::JsonValue put(const std::string& s) const { return core::JsonValue(s); }
};

// A digest: 64 lower-case hexadecimal digits.
struct DigestCodec : StoreTextCodec {
  core::CheckResult check_at(const core::JsonValue& v, core::MemberPlace place) const;
};

// A capability name (is_capability_name).
struct CapabilityCodec : StoreTextCodec {
  core::CheckResult check_at(const core::JsonValue& v, core::MemberPlace place) const;
};

// "<model>@<provider>", split at the last "@": a model without line breaks, a provider of lower-case
// letters, digits, ".", "-" and "_".
struct RouteIdCodec : StoreTextCodec {
  core::CheckResult check_at(const core::JsonValue& v, core::MemberPlace place) const;
};

// An object, kept whole as a value.
struct ObjectValueCodec {
  using value_type = core::JsonValue;
  core::CheckResult check_at(const core::JsonValue& v, core::MemberPlace place) const;
  core::JsonValue take(core::JsonValue& v) const { return std::move(v); }
  core::JsonValue put(const core::JsonValue& v) const { return v; }
};

// An object, as its members.
struct ObjectMembersCodec {
  using value_type = core::JsonObject;
  core::CheckResult check_at(const core::JsonValue& v, core::MemberPlace place) const;
  core::JsonObject take(core::JsonValue& v) const { return std::move(v.as_object()); }
  core::JsonValue put(const core::JsonObject& o) const { return core::JsonValue(o); }
};

// A non-empty list of take numbers, each an integer from 1 to 4294967295, a float only when integral
// and within 2^53.
struct TakeCodec {
  using value_type = Take;
  core::CheckResult check_at(const core::JsonValue& v, core::MemberPlace place) const;
  Take take(core::JsonValue& v) const;
  core::JsonValue put(const Take& take) const;
};

// A USD amount, or null for none.
struct CostCodec {
  using value_type = std::optional<core::Usd>;
  core::CheckResult check_at(const core::JsonValue& v, core::MemberPlace place) const;
  std::optional<core::Usd> take(core::JsonValue& v) const;
  core::JsonValue put(const std::optional<core::Usd>& cost) const;
};

// A whole number of bytes: an integer from 0, a float only when integral and within 2^53.
struct ByteSizeCodec {
  using value_type = std::uint64_t;
  core::CheckResult check_at(const core::JsonValue& v, core::MemberPlace place) const;
  std::uint64_t take(core::JsonValue& v) const;
  core::JsonValue put(std::uint64_t size) const { return core::JsonValue(size); }
};

// ---- Records every kind shares ----

inline constexpr auto kCallRoute =
    core::labelled_record<CallRoute>("the route", core::member<&CallRoute::id>("id", RouteIdCodec{}),
                                     core::member<&CallRoute::fingerprint>("fingerprint", DigestCodec{}));

// A call's files have no key; an output's file may have one.
inline constexpr auto kFileEntry = core::labelled_record<FileEntry>(
    "a file entry", core::member<&FileEntry::digest>("digest", DigestCodec{}),
    core::member<&FileEntry::kind>("kind", StoreTextCodec{}), core::member<&FileEntry::name>("name", StoreTextCodec{}),
    core::member<&FileEntry::size>("size", ByteSizeCodec{}));
inline constexpr auto kKeyedFileEntry = core::labelled_record<FileEntry>(
    "a file entry", core::member<&FileEntry::digest>("digest", DigestCodec{}),
    core::member<&FileEntry::kind>("kind", StoreTextCodec{}), core::member<&FileEntry::name>("name", StoreTextCodec{}),
    core::member<&FileEntry::size>("size", ByteSizeCodec{}),
    core::optional_member<&FileEntry::key>("key", StoreTextCodec{}));

core::JsonValue write_take(const Take& take);

// The parsed record at a store-relative path, or nothing for any failure (missing, not UTF-8, not JSON).
std::optional<core::JsonValue> read_record_json(const Store& store, std::string_view relative_path);
// Passes the prune guard, then writes the value's canonical text whole.
StoreResult<void> write_record_file(const Store& store, std::string_view relative_path, const core::JsonValue& value,
                                    bool read_only);
// The save frame's refusal of a record that names a file the store lacks.
StoreError names_missing_file(std::string_view record_path, std::string_view digest);

}  // namespace zu::runtime
