#include "runtime/store/records/call_record.hpp"

#include <fmt/format.h>

namespace zu::runtime {

using core::JsonObject;
using core::JsonValue;

namespace {

constexpr std::string_view kCallKind = "zu-call-record-v1";
constexpr std::string_view kCallLabel = "the call record";

std::unexpected<std::string> refuse_call(std::string message) { return std::unexpected(std::move(message)); }

std::optional<std::string> call_first_missing_file(const Store& store, const CallRecordFiles& files) {
  for (const auto& [_, file] : files)
    if (!has_stored_file(store, file.digest, file.size)) return file.digest;
  return std::nullopt;
}

std::string key_of(const CallRecord& record) {
  return call_key(record.capability, record.route.fingerprint, record.request, record.take);
}

}  // namespace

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

ReadResult<CallRecord> read_call_record(const JsonValue& value) {
  ZU_TRY(object, expect_object(value, kCallLabel));
  ZU_TRY_VOID(check_record_kind(*object, kCallKind, kCallLabel));
  ZU_TRY_VOID(check_members(
      *object, kCallLabel,
      {"kind", "key", "capability", "route", "request", "take", "files", "data", "cost_usd"}, "usage"));
  CallRecord record;
  ZU_TRY(files, expect_object(object->find("files")->second, "the files of the call record"));
  for (const auto& [name, entry] : *files) {
    auto read = read_file_entry(entry, false);
    if (!read) return refuse_call(fmt::format("file {}: {}", name, read.error()));
    record.files.insert({name, std::move(*read)});
  }
  ZU_TRY(key, read_digest_member(*object, "key", kCallLabel));
  record.key = std::move(key);
  ZU_TRY(capability, read_capability(*object, kCallLabel));
  record.capability = std::move(capability);
  ZU_TRY(route, read_call_route(object->find("route")->second));
  record.route = std::move(route);
  ZU_TRY(request, read_request(*object, kCallLabel));
  record.request = std::move(request);
  ZU_TRY(take, read_take(*object, kCallLabel));
  record.take = std::move(take);
  record.data = object->find("data")->second;
  ZU_TRY(cost, read_cost_usd(object->find("cost_usd")->second, kCallLabel));
  record.cost_usd = cost;
  if (auto usage = object->find("usage"); usage != object->end()) {
    if (!usage->second.is_object()) return refuse_call(fmt::format("{}: usage is not an object", kCallLabel));
    record.usage = usage->second;
  }
  return record;
}

JsonValue write_call_record(const CallRecord& record) {
  JsonObject object;
  object.insert({"kind", kCallKind});
  object.insert({"key", record.key});
  object.insert({"capability", record.capability});
  object.insert({"route", write_call_route(record.route)});
  object.insert({"request", record.request});
  object.insert({"take", write_take(record.take)});
  JsonObject files;
  for (const auto& [name, entry] : record.files) files.insert({name, write_file_entry(entry)});
  object.insert({"files", std::move(files)});
  object.insert({"data", record.data});
  object.insert({"cost_usd", write_cost_usd(record.cost_usd)});
  if (record.usage) object.insert({"usage", *record.usage});
  return object;
}

StoreResult<void> save_call_record(const Store& store, const CallRecord& record) {
  ZU_TRY(path, record_path(RecordKind::Call, record.key));
  JsonValue json = write_call_record(record);
  if (auto back = read_call_record(json); !back) return std::unexpected(invalid_record(path, back.error()));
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
  auto record = read_call_record(*json);
  if (!record || record->key != key || key_of(*record) != key) return std::nullopt;
  if (call_first_missing_file(store, record->files)) return std::nullopt;
  return std::move(*record);
}

}  // namespace zu::runtime
