#pragma once
// What a step produced on one output port: a file (held as its store entry), a list of outputs, a
// keyed collection of outputs (keys need not be unique), or nothing; its JSON form, the conversions
// to and from evaluation values, and the walks that list the files inside outputs and values.

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/value/value.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/records/record_frame.hpp"

namespace zu::runtime {

struct OutputPair;

struct StepOutput {
  struct None {
    friend bool operator==(None, None) = default;
  };
  using Variant = std::variant<FileEntry, std::vector<StepOutput>, std::vector<OutputPair>, None>;
  Variant v;

  // None. The constructors are defined once OutputPair is complete.
  StepOutput();
  explicit StepOutput(Variant value);

  static StepOutput file(FileEntry entry);
  static StepOutput list(std::vector<StepOutput> items);
  static StepOutput collection(std::vector<OutputPair> pairs);
  static StepOutput none();

  bool is_file() const { return v.index() == 0; }
  bool is_list() const { return v.index() == 1; }
  bool is_collection() const { return v.index() == 2; }
  bool is_none() const { return v.index() == 3; }
  const FileEntry& as_file() const { return std::get<0>(v); }
  const std::vector<StepOutput>& as_list() const { return std::get<1>(v); }
  const std::vector<OutputPair>& as_collection() const { return std::get<2>(v); }

  friend bool operator==(const StepOutput& a, const StepOutput& b);
};

struct OutputPair {
  std::string key;
  StepOutput output;
  friend bool operator==(const OutputPair&, const OutputPair&) = default;
};

// Defined here, where OutputPair is complete: building a StepOutput needs every alternative whole.
inline StepOutput::StepOutput() : v(None{}) {}
inline StepOutput::StepOutput(Variant value) : v(std::move(value)) {}
inline StepOutput StepOutput::file(FileEntry entry) { return StepOutput(Variant(std::move(entry))); }
inline StepOutput StepOutput::list(std::vector<StepOutput> items) { return StepOutput(Variant(std::move(items))); }
inline StepOutput StepOutput::collection(std::vector<OutputPair> pairs) { return StepOutput(Variant(std::move(pairs))); }
inline StepOutput StepOutput::none() { return StepOutput(); }
inline bool operator==(const StepOutput& a, const StepOutput& b) { return a.v == b.v; }

// The codec of an output, both ways: {"file": entry}, {"list": [...]}, {"collection": [[key, output],
// ...]} or {"none": true}, refused in the store's words.
struct StepOutputCodec {
  using value_type = StepOutput;
  core::CheckResult check(const core::JsonValue& value) const;
  StepOutput take(core::JsonValue& value) const;
  core::JsonValue put(const StepOutput& output) const;
  // One item of a collection: [key, output].
  core::CheckResult check_item(const core::JsonValue& item) const;
  OutputPair take_item(core::JsonValue& item) const;
};

core::JsonValue step_output_to_json(const StepOutput& output);
ReadResult<StepOutput> step_output_from_json(const core::JsonValue& value);
// One item of a recorded collection: [key, recorded output].
ReadResult<OutputPair> read_collection_item(const core::JsonValue& item);
// A step's result value as an output: null and missing are none; files keep digest, kind, name, size
// and a non-empty key.
ReadResult<StepOutput> encode_step_output(const core::Value& value);
// The output as a value again, its files described from the store.
StoreResult<core::Value> step_output_value(const StepOutput& output, const Store& store);

// The entries inside an output, depth first and in order.
std::vector<FileEntry> step_output_files(const StepOutput& output);
// The file values inside a value (lists, objects, collections), depth first and in order.
std::vector<const core::FileRef*> value_files(const core::Value& value);
// "<name>/<n>" for the n-th file inside each named value, to its digest: a step's read set.
std::map<std::string, std::string> file_digests_by_port(const core::ValueObject& values);

}  // namespace zu::runtime
