/*
 * Saves and loads the stored result of a step. One declaration, kResultRecord, serves both
 * directions: its codecs check a JSON value and then move its parts out, and the take functions
 * read without testing, so they need a value that check has accepted. Saving builds the JSON,
 * holds it to the check that reading applies, confirms that the output files are stored, and only
 * then writes. Loading answers a failure at any step with nullopt, so a damaged or outdated record
 * looks the same to the caller as an absent one.
 */
#include "runtime/store/records/result_record.hpp"

#include <fmt/format.h>

namespace zu::runtime {

using core::JsonObject;
using core::JsonValue;

namespace {

constexpr std::string_view kKind = "zu-result-record-v1";

// ASCII only: a letter or "_" first, then letters, digits or "_". The empty test must come before
// name[0] is read.
bool is_with_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Decimal digits without a leading zero, so each index has a single spelling: "0" and "10" pass,
// "" and "01" do not. The index stays text, so its size has no limit here.
bool is_index(std::string_view index) {
  if (index.empty() || (index.size() > 1 && index[0] == '0')) return false;
  for (char c : index)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits at the first slash. A second one lands in the index part and is refused there as a
// non-digit: "clip/0" passes, "a/b/0" does not.
bool is_read_key(std::string_view key) {
  std::size_t slash = key.find('/');
  return slash != std::string_view::npos && is_with_name(key.substr(0, slash)) && is_index(key.substr(slash + 1));
}

// The outputs by port, each "output <port>: " and its fault.
struct OutputsCodec {
  using value_type = StepOutputs;
  core::CheckResult check_at(const JsonValue& v, core::MemberPlace place) const {
    if (!v.is_object()) return core::not_an(fmt::format("the {} of {}", place.member, place.record), v, "an object");
    for (const auto& [port, output] : v.as_object())
      if (core::CheckResult refused = StepOutputCodec{}.check(output))
        return core::ReadError{fmt::format("output {}: {}", port, refused->message)};
    return std::nullopt;
  }
  StepOutputs take(JsonValue& v) const {
    StepOutputs outputs;
    outputs.reserve(v.as_object().size());
    // The iterator's value() gives mutable access, which take needs because it moves the output's
    // parts out of the JSON.
    for (auto it = v.as_object().begin(); it != v.as_object().end(); ++it)
      outputs.insert({it->first, StepOutputCodec{}.take(it.value())});
    return outputs;
  }
  JsonValue put(const StepOutputs& outputs) const {
    JsonObject out;
    out.reserve(outputs.size());
    for (const auto& [port, output] : outputs) out.insert({port, StepOutputCodec{}.put(output)});
    return out;
  }
};

// The read set: "<with name>/<index>" to a digest.
struct ReadSetCodec {
  using value_type = ReadSet;
  core::CheckResult check_at(const JsonValue& v, core::MemberPlace place) const {
    if (!v.is_object()) return core::not_an(fmt::format("the read set of {}", place.record), v, "an object");
    for (const auto& [key, digest] : v.as_object()) {
      if (!is_read_key(key))
        return core::ReadError{
            fmt::format("{} in the read set is not <with name>/<index>", short_json(JsonValue(key)))};
      if (!digest.is_text() || !core::is_digest(digest.as_text()))
        return core::ReadError{fmt::format("read {} is {}, not a digest", key, short_json(digest))};
    }
    return std::nullopt;
  }
  // The map sorts its keys as text ("clip/10" before "clip/2"), so comparing two read sets does
  // not depend on the order of members in the JSON.
  ReadSet take(JsonValue& v) const {
    ReadSet read;
    for (auto it = v.as_object().begin(); it != v.as_object().end(); ++it)
      read.emplace(it->first, std::move(it.value().as_text()));
    return read;
  }
  JsonValue put(const ReadSet& read) const {
    JsonObject out;
    out.reserve(read.size());
    for (const auto& [key, digest] : read) out.insert({key, digest});
    return out;
  }
};

constexpr auto kResultRecord = core::labelled_record<ResultRecord>(
    "the result record", core::tag_member("kind", kKind),
    core::member<&ResultRecord::identity>("identity", DigestCodec{}),
    core::member<&ResultRecord::type>("type", StoreTextCodec{}),
    core::member<&ResultRecord::outputs>("outputs", OutputsCodec{}),
    core::member<&ResultRecord::facts>("facts", ObjectMembersCodec{}),
    core::member<&ResultRecord::read>("read", ReadSetCodec{}),
    core::member<&ResultRecord::cost_usd>("cost_usd", CostCodec{}));

// Every file of every output, in the record's order, must be stored with its size.
std::optional<std::string> first_missing_file(const Store& store, const StepOutputs& outputs) {
  for (const auto& [_, output] : outputs)
    for (const FileEntry& file : step_output_files(output))
      if (!has_stored_file(store, file.digest, file.size)) return file.digest;
  return std::nullopt;
}

}  // namespace

ReadResult<ResultRecord> read_result_record(JsonValue value) {
  return read_store_record(kResultRecord, std::move(value));
}

JsonValue write_result_record(const ResultRecord& record) { return kResultRecord.put(record); }

StoreResult<void> save_result_record(const Store& store, const ResultRecord& record) {
  ZU_TRY(path, record_path(RecordKind::Result, record.identity));
  JsonValue json = write_result_record(record);
  // A ResultRecord can hold text that its codecs refuse, such as a read key without a slash.
  // Checking the JSON here keeps a record that could not be read back from being written.
  if (core::CheckResult back = kResultRecord.check(json)) return std::unexpected(invalid_record(path, back->message));
  if (auto missing = first_missing_file(store, record.outputs)) return std::unexpected(names_missing_file(path, *missing));
  return write_record_file(store, path, json, true);
}

std::optional<ResultRecord> load_result_record(const Store& store, std::string_view identity, const ReadSet& expected) {
  auto path = record_path(RecordKind::Result, identity);
  if (!path) return std::nullopt;
  auto json = read_record_json(store, *path);
  if (!json) return std::nullopt;
  auto record = read_result_record(std::move(*json));
  // The path comes from the identity, but the record must also state that identity itself, so a
  // file copied under another name is a miss. The read sets must be equal: a changed, extra or
  // absent entry is a miss too.
  if (!record || record->identity != identity || record->read != expected) return std::nullopt;
  if (first_missing_file(store, record->outputs)) return std::nullopt;
  return std::move(*record);
}

// The error_code overload does not throw on a file system failure; a folder that cannot be
// examined counts as absent.
bool store_keeps_results(const Store& store) {
  std::error_code failure;
  return std::filesystem::is_directory(store.root() / kResultRecordFolder, failure);
}

// Runs a full load and drops the record, so a hit here has passed the same tests as a real reuse.
// The expected read set is worked out afresh from the `with` values.
bool has_stored_result(const Store& store, const std::optional<std::string>& identity, const core::ValueObject& with) {
  if (!identity) return false;
  return load_result_record(store, *identity, file_digests_by_port(with)).has_value();
}

}  // namespace zu::runtime
