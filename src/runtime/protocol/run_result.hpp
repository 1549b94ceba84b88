#pragma once
// The result of run: what the node produced on its output ports, the facts it reports and the marks it
// made. The reader decides only whether the answer has a shape the engine can read; acceptance judges
// ports, files, facts and marks afterwards. Port values and produced files carry no tag: their shapes
// are tried in order, and have no positional form.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"
#include "runtime/protocol/file_ref.hpp"
#include "runtime/protocol/mark.hpp"

namespace zu::runtime {

// A file the node wrote into its work folder, by its path relative to the work folder.
struct WorkOutput {
  std::string work_path;
  std::optional<std::string> kind;
  friend bool operator==(const WorkOutput&, const WorkOutput&) = default;
};
// A file already in the store, named by its reference.
struct StoredOutput {
  FileRef file;
  friend bool operator==(const StoredOutput&, const StoredOutput&) = default;
};
using OutputValue = std::variant<WorkOutput, StoredOutput>;

struct OutputList {
  std::vector<OutputValue> list;
  friend bool operator==(const OutputList&, const OutputList&) = default;
};
// Keys as written, a repeated one included.
struct OutputCollection {
  std::vector<std::pair<std::string, OutputValue>> collection;
  friend bool operator==(const OutputCollection&, const OutputCollection&) = default;
};
using PortOutput = std::variant<OutputValue, OutputList, OutputCollection>;

struct RunResult {
  core::OrderedMap<std::optional<PortOutput>> outputs;  // none where the host wrote null
  std::optional<core::JsonObject> facts;
  std::optional<std::vector<Mark>> marks;
  friend bool operator==(const RunResult&, const RunResult&) = default;
};

core::ReadResult<RunResult> read_run_result(core::JsonValue value);

}  // namespace zu::runtime
