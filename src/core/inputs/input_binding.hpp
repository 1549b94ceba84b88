#pragma once
// A run's input values bound from inputs files, input flags and the workflow's defaults: names checked,
// defaults filled in, the values validated, and every value the schema marks as a file path turned
// into a file value read from where the user wrote it.

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/inputs/argument_flags.hpp"
#include "core/inputs/input_files.hpp"
#include "core/json/json.hpp"
#include "core/value/value.hpp"

namespace zu::core {

// One --inputs argument: joined onto the working directory, and as written.
struct InputsFile {
  std::filesystem::path path;
  std::string display;
};

struct BoundInputs {
  Value given = ValueObject{};   // from inputs files and flags, no defaults
  Value values = ValueObject{};  // the given values followed by the filled-in defaults
};

// What binding knows of a schema's `x-zu-file` annotation.
struct FileAnnotation {
  std::string kind = "file";
  bool many = false;
  bool glob = false;
};

// Shared by the bindings of one call: recorded display names, and files already read by path text.
struct FileBindContext {
  DisplayNameMap& display_names;
  std::unordered_map<std::string, FileRef> bound_files;
};

// A flag beats every inputs file, a later file an earlier one, a given value (even null) a default.
// Refusals are class Input, a file that cannot be read class Io, the loader's own for an inputs file.
Result<BoundInputs> bind_input_values(const JsonValue& schema, const std::vector<InputsFile>& inputs_files,
                                      const FlagValues& flags, const std::filesystem::path& working_dir);

// The annotation of a file schema; none for any other schema.
std::optional<FileAnnotation> file_annotation(const JsonValue& schema);
// The schema of member `name`: `properties`, else an object `additionalProperties`, else {}.
const JsonValue& member_schema(const JsonValue& schema, std::string_view name);
// The schema of list items: `items`, else {}.
const JsonValue& items_schema(const JsonValue& schema);

// null, true, 3, the text itself, canonical JSON of a list or object.
std::string value_text(const JsonValue& value);
// A file's key: its name up to the last "." of its last segment, when that dot neither leads the
// segment nor ends the name.
std::string file_key(std::string_view name);

}  // namespace zu::core
