#pragma once
// The params of file.put, by which a running node hands the engine a file it made: its run, one source
// (a path in the step's work folder, base64 bytes, or a JSON value whose text becomes the file) and an
// optional kind and name. The reader reads run_id, kind and name itself, and the source from all the
// other members together, as a union of three one-member shapes. An object only.

#include <optional>
#include <string>
#include <variant>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"

namespace zu::runtime {

struct WorkPathSource {
  std::string work_path;
  friend bool operator==(const WorkPathSource&, const WorkPathSource&) = default;
};
struct Base64Source {
  std::string base64;
  friend bool operator==(const Base64Source&, const Base64Source&) = default;
};
struct JsonSource {
  core::JsonValue json;  // null included
  friend bool operator==(const JsonSource&, const JsonSource&) = default;
};
using FilePutSource = std::variant<WorkPathSource, Base64Source, JsonSource>;

struct FilePutParams {
  std::string run_id;
  FilePutSource source;
  std::optional<std::string> kind;
  std::optional<std::string> name;
  friend bool operator==(const FilePutParams&, const FilePutParams&) = default;
};

// The base64 text is moved, never copied.
core::ReadResult<FilePutParams> file_put_params_from_value(core::JsonValue value);

}  // namespace zu::runtime
