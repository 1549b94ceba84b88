#include "runtime/store/records/result_record.hpp"

#include <fmt/format.h>

namespace zu::runtime {

using core::JsonObject;
using core::JsonValue;

namespace {

constexpr std::string_view kKind = "zu-result-record-v1";
constexpr std::string_view kLabel = "the result record";

std::unexpected<std::string> refuse_result(std::string message) {
  return std::unexpected(std::move(message));
}

bool is_with_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

bool is_index(std::string_view index) {
  if (index.empty() || (index.size() > 1 && index[0] == '0')) return false;
  for (char c : index)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_read_key(std::string_view key) {
  std::size_t slash = key.find('/');
  return slash != std::string_view::npos && is_with_name(key.substr(0, slash)) && is_index(key.substr(slash + 1));
}

// Every file of every output, in the record's order, must be stored with its size.
std::optional<std::string> first_missing_file(const Store& store, const StepOutputs& outputs) {
  for (const auto& [_, output] : outputs)
    for (const FileEntry& file : step_output_files(output))
      if (!has_stored_file(store, file.digest, file.size)) return file.digest;
  return std::nullopt;
}

}  // namespace

ReadResult<ResultRecord> read_result_record(const JsonValue& value) {
  ZU_TRY(object, expect_object(value, kLabel));
  ZU_TRY_VOID(check_record_kind(*object, kKind, kLabel));
  ZU_TRY_VOID(check_members(*object, kLabel, {"kind", "identity", "type", "outputs", "facts", "read", "cost_usd"}));
  ResultRecord record;

  ZU_TRY(outputs, expect_object(object->find("outputs")->second, "the outputs of the result record"));
  for (const auto& [port, output] : *outputs) {
    auto read = step_output_from_json(output);
    if (!read) return refuse_result(fmt::format("output {}: {}", port, read.error()));
    record.outputs.insert({port, std::move(*read)});
  }
  ZU_TRY(facts, expect_object(object->find("facts")->second, "the facts of the result record"));
  record.facts = *facts;
  ZU_TRY(read_set, expect_object(object->find("read")->second, "the read set of the result record"));
  for (const auto& [key, digest] : *read_set) {
    if (!is_read_key(key))
      return refuse_result(
          fmt::format("{} in the read set is not <with name>/<index>", short_json(JsonValue(key))));
    if (!digest.is_text() || !core::is_digest(digest.as_text()))
      return refuse_result(fmt::format("read {} is {}, not a digest", key, short_json(digest)));
    record.read.emplace(key, digest.as_text());
  }
  ZU_TRY(identity, read_digest_member(*object, "identity", kLabel));
  record.identity = std::move(identity);
  ZU_TRY(type, read_text_member(*object, "type", kLabel));
  record.type = std::move(type);
  ZU_TRY(cost, read_cost_usd(object->find("cost_usd")->second, kLabel));
  record.cost_usd = cost;
  return record;
}

JsonValue write_result_record(const ResultRecord& record) {
  JsonObject object;
  object.insert({"kind", kKind});
  object.insert({"identity", record.identity});
  object.insert({"type", record.type});
  JsonObject outputs;
  for (const auto& [port, output] : record.outputs) outputs.insert({port, step_output_to_json(output)});
  object.insert({"outputs", std::move(outputs)});
  object.insert({"facts", record.facts});
  JsonObject read;
  for (const auto& [key, digest] : record.read) read.insert({key, digest});
  object.insert({"read", std::move(read)});
  object.insert({"cost_usd", write_cost_usd(record.cost_usd)});
  return object;
}

StoreResult<void> save_result_record(const Store& store, const ResultRecord& record) {
  ZU_TRY(path, record_path(RecordKind::Result, record.identity));
  JsonValue json = write_result_record(record);
  if (auto back = read_result_record(json); !back) return std::unexpected(invalid_record(path, back.error()));
  if (auto missing = first_missing_file(store, record.outputs)) return std::unexpected(names_missing_file(path, *missing));
  return write_record_file(store, path, json, true);
}

std::optional<ResultRecord> load_result_record(const Store& store, std::string_view identity, const ReadSet& expected) {
  auto path = record_path(RecordKind::Result, identity);
  if (!path) return std::nullopt;
  auto json = read_record_json(store, *path);
  if (!json) return std::nullopt;
  auto record = read_result_record(*json);
  if (!record || record->identity != identity || record->read != expected) return std::nullopt;
  if (first_missing_file(store, record->outputs)) return std::nullopt;
  return std::move(*record);
}

bool store_keeps_results(const Store& store) {
  std::error_code failure;
  return std::filesystem::is_directory(store.root() / kResultRecordFolder, failure);
}

bool has_stored_result(const Store& store, const std::optional<std::string>& identity, const core::ValueObject& with) {
  if (!identity) return false;
  return load_result_record(store, *identity, file_digests_by_port(with)).has_value();
}

}  // namespace zu::runtime
