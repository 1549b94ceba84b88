#pragma once
// The params of run: one step instance of a project node type handed to a node host, with its body,
// settings (files replaced by null and listed apart under JSON pointers), staged input files, work
// folder, resources, tools, call allowance and time limit. The engine writes every member, always.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"
#include "runtime/protocol/file_ref.hpp"

namespace zu::runtime {

struct RunInstance {
  std::string id;
  std::string path;
  std::string step;
  std::optional<std::string> key;  // written as null when the instance has none
  std::vector<std::uint32_t> take;
};

// A Python module file relative to the project root and the attribute in it that implements the node.
struct ModuleBody {
  std::string path;
  std::string attribute;
};
// A body the host provides itself, "zu/<name>@<major>".
struct BuiltinBody {
  std::string builtin;
};
using RunBody = std::variant<ModuleBody, BuiltinBody>;

struct StagedList {
  std::vector<FileRef> list;
};
struct StagedCollection {
  std::vector<std::pair<std::string, FileRef>> collection;
};
// One file, a list of files or a keyed collection of files on one input port.
using StagedInput = std::variant<FileRef, StagedList, StagedCollection>;

struct RunParams {
  std::string run_id;
  RunInstance instance;
  std::string type;
  RunBody body;
  core::JsonObject params;
  core::OrderedMap<FileRef> param_files;  // JSON pointer into params to the file that stood there
  core::OrderedMap<StagedInput> inputs;
  std::string work_dir;
  core::OrderedMap<std::string> resources;
  core::OrderedMap<std::optional<std::string>> tools;  // null: no program was found
  core::OrderedMap<std::uint64_t> calls;
  std::optional<double> timeout_s;
};

// Fails only on a time limit that is not a finite number.
std::expected<core::JsonValue, std::string> run_params_to_value(const RunParams& params);

}  // namespace zu::runtime
