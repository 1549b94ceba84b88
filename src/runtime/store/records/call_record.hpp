#pragma once
// Call records ("zu-call-record-v1"): the answer of one paid call under its call key, so that the same
// call is never paid for twice. A record is trusted only while its own content hashes back to its key
// and every file it names is still stored.

#include <optional>
#include <string>
#include <string_view>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "runtime/store/records/record_frame.hpp"

namespace zu::runtime {

using CallRecordFiles = tsl::ordered_map<std::string, FileEntry>;

struct CallRecord {
  std::string key;
  std::string capability;
  CallRoute route;
  core::JsonValue request;  // an object
  Take take;
  CallRecordFiles files;
  core::JsonValue data;
  std::optional<core::Usd> cost_usd;
  std::optional<core::JsonValue> usage;  // an object
};

// The digest of {"kind": "zu-call-v1", capability, route: the fingerprint, request, take}. Checks nothing.
std::string call_key(std::string_view capability, std::string_view route_fingerprint, const core::JsonValue& request,
                     const Take& take);

ReadResult<CallRecord> read_call_record(core::JsonValue value);
core::JsonValue write_call_record(const CallRecord& record);
// Writes the record read-only once it reads back, its key is its call key and its files are stored.
StoreResult<void> save_call_record(const Store& store, const CallRecord& record);
// The record under the key when it is whole, hashes back to the key and its files are stored.
std::optional<CallRecord> load_call_record(const Store& store, std::string_view key);

}  // namespace zu::runtime
