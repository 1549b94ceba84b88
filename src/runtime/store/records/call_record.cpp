/*
 * Turns call records into JSON and back through one member table, and saves and loads them under a
 * digest of the call's own inputs. Both directions ask the same three things: the JSON fits the
 * table, the key computed again from the content matches, and the named files are stored. A save
 * reports the first failure as an error, while a load answers a failure with nothing, so its
 * caller sees only that there is no usable record.
 */
#include "runtime/store/records/call_record.hpp"

#include <fmt/format.h>

namespace zu::runtime {

using core::JsonObject;
using core::JsonValue;

namespace {

constexpr std::string_view kCallKind = "zu-call-record-v1";

// The files of a call by name, each "file <name>: " and its entry's fault.
struct CallFilesCodec {
  using value_type = CallRecordFiles;
  core::CheckResult check_at(const JsonValue& v, core::MemberPlace place) const {
    if (!v.is_object()) return core::not_an(fmt::format("the {} of {}", place.member, place.record), v, "an object");
    for (const auto& [name, entry] : v.as_object())
      if (core::CheckResult refused = kFileEntry.check(entry))
        return core::ReadError{fmt::format("file {}: {}", name, refused->message)};
    return std::nullopt;
  }
  // Works on a value that check_at has accepted. The iterator form is used because it.value()
  // gives an entry that may be changed, which kFileEntry.take needs.
  CallRecordFiles take(JsonValue& v) const {
    CallRecordFiles files;
    for (auto it = v.as_object().begin(); it != v.as_object().end(); ++it)
      files.insert({it->first, kFileEntry.take(it.value())});
    return files;
  }
  JsonValue put(const CallRecordFiles& files) const {
    JsonObject out;
    out.reserve(files.size());
    for (const auto& [name, entry] : files) out.insert({name, kFileEntry.put(entry)});
    return out;
  }
};

// What the provider said of its usage, an object.
struct UsageCodec {
  using value_type = JsonValue;
  core::CheckResult check_at(const JsonValue& v, core::MemberPlace place) const {
    if (v.is_object()) return std::nullopt;
    return core::ReadError{fmt::format("{}: {} is not an object", place.record, place.member)};
  }
  JsonValue take(JsonValue& v) const { return std::move(v); }
  JsonValue put(const JsonValue& v) const { return v; }
};

constexpr auto kCallRecord = core::labelled_record<CallRecord>(
    "the call record", core::tag_member("kind", kCallKind), core::member<&CallRecord::key>("key", DigestCodec{}),
    core::member<&CallRecord::capability>("capability", CapabilityCodec{}),
    core::member<&CallRecord::route>("route", kCallRoute),
    core::member<&CallRecord::request>("request", ObjectValueCodec{}),
    core::member<&CallRecord::take>("take", TakeCodec{}), core::member<&CallRecord::files>("files", CallFilesCodec{}),
    core::member<&CallRecord::data>("data", core::AnyCodec{}),
    core::member<&CallRecord::cost_usd>("cost_usd", CostCodec{}),
    core::optional_member<&CallRecord::usage>("usage", UsageCodec{}));

// Gives the digest of the first file, in record order, that has_stored_file does not find for its
// digest and size. A record without files passes.
std::optional<std::string> call_first_missing_file(const Store& store, const CallRecordFiles& files) {
  for (const auto& [_, file] : files)
    if (!has_stored_file(store, file.digest, file.size)) return file.digest;
  return std::nullopt;
}

// Only these four members go into the key. A change to files, data, cost_usd or usage leaves the
// key as it was, so the key comparison cannot notice it.
std::string key_of(const CallRecord& record) {
  return call_key(record.capability, record.route.fingerprint, record.request, record.take);
}

}  // namespace

// Takes [1] and [2] of the same request get different keys, so each is a call of its own. Changing
// a member name, the kind text or the way a take is written would change the keys of existing
// calls, and load_call_record would then refuse the records saved under the old ones.
std::string call_key(std::string_view capability, std::string_view route_fingerprint, const JsonValue& request,
                     const Take& take) {
  JsonObject object;
  object.insert({"kind", "zu-call-v1"});
  object.insert({"capability", capability});
  object.insert({"route", route_fingerprint});
  object.insert({"request", request});
  object.insert({"take", write_take(take)});
  return core::digest_value(object);
}

ReadResult<CallRecord> read_call_record(JsonValue value) { return read_store_record(kCallRecord, std::move(value)); }

JsonValue write_call_record(const CallRecord& record) { return kCallRecord.put(record); }

StoreResult<void> save_call_record(const Store& store, const CallRecord& record) {
  ZU_TRY(path, record_path(RecordKind::Call, record.key));
  JsonValue json = write_call_record(record);
  // The check runs on the JSON about to be written, not on the struct, so a member the table
  // refuses, such as a request that is a list, stops the save before the store is touched.
  if (core::CheckResult back = kCallRecord.check(json)) return std::unexpected(invalid_record(path, back->message));
  if (key_of(record) != record.key)
    return std::unexpected(
        StoreError::io(path, "its key is not the call key of its capability, route, request and take"));
  if (auto missing = call_first_missing_file(store, record.files))
    return std::unexpected(names_missing_file(path, *missing));
  return write_record_file(store, path, json, true);
}

std::optional<CallRecord> load_call_record(const Store& store, std::string_view key) {
  auto path = record_path(RecordKind::Call, key);
  if (!path) return std::nullopt;
  auto json = read_record_json(store, *path);
  if (!json) return std::nullopt;
  auto record = read_call_record(std::move(*json));
  // Both key comparisons are needed: the first catches a record lying under another key's name,
  // the second a record whose inputs were changed while its key text stayed.
  if (!record || record->key != key || key_of(*record) != key) return std::nullopt;
  if (call_first_missing_file(store, record->files)) return std::nullopt;
  return std::move(*record);
}

}  // namespace zu::runtime
