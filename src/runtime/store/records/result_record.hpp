#pragma once
// Result records ("zu-result-record-v1"): the accepted result of one step under its identity, reused
// by a later run or reported stored to planning only while it is whole, made from the same input
// files, and every file it produced is still in the store.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/value/value.hpp"
#include "runtime/store/records/record_frame.hpp"
#include "runtime/store/step_output.hpp"

namespace zu::runtime {

using StepOutputs = tsl::ordered_map<std::string, StepOutput>;
// "<with name>/<index>" to the digest of that file, in key order.
using ReadSet = std::map<std::string, std::string>;

struct ResultRecord {
  std::string identity;
  std::string type;
  StepOutputs outputs;
  core::JsonObject facts;
  ReadSet read;
  std::optional<core::Usd> cost_usd;
};

ReadResult<ResultRecord> read_result_record(core::JsonValue value);
core::JsonValue write_result_record(const ResultRecord& record);
// Writes the record read-only once it reads back and every file it names is stored.
StoreResult<void> save_result_record(const Store& store, const ResultRecord& record);
// The record for the identity when it is usable with exactly this read set; a miss otherwise.
std::optional<ResultRecord> load_result_record(const Store& store, std::string_view identity, const ReadSet& expected);
// Whether an instance (its identity, none while a `with` value is pending, and its `with` values) has
// a usable stored result: what planning's result probe asks.
bool has_stored_result(const Store& store, const std::optional<std::string>& identity, const core::ValueObject& with);
// Whether the store has the folder result records are kept in: without it no probe can hit.
bool store_keeps_results(const Store& store);

}  // namespace zu::runtime
