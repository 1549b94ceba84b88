#pragma once
// Files named by input values: the file value of one path (digest, kind, size, and for JSON and text
// kinds the parsed content), and the path texts of input binding, each resolved file known by its
// absolute path and by the display name the user wrote.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/value/value.hpp"

namespace zu::core {

// Text content is kept for files up to this size; JSON content whatever its size.
inline constexpr std::size_t kMaxTextContent = 1000000;

// Absolute path text to the display text the user wrote; the first entry for a path stays.
using DisplayNameMap = std::unordered_map<std::string, std::string>;

// Where the relative paths of one source of values are resolved.
struct InputPathContext {
  std::filesystem::path base;  // relative paths are joined onto it
  std::string prefix;          // the folder as written, put before a relative path's display name
  DisplayNameMap& display_names;
};

// The FileRef of the file at `path` named `name`. Refusals: "no file <name>" (not a regular file),
// "<name>: <reason>" (class Io), and for JSON and text kinds the UTF-8, JSON and reserved-marker
// refusals; all but the read failure are class Input.
Result<FileRef> input_file_value(const std::filesystem::path& path, std::string_view name, std::string_view kind);

// The components joined with "/": repeated separators and inner "." components drop out.
std::string path_slash_text(const std::filesystem::path& path);
// prefix "/" text, with the prefix's trailing "/" trimmed; the text alone when the prefix is empty or
// the text is absolute.
std::string display_join(std::string_view prefix, std::string_view text);
// The final component when it is a name; else the whole text.
std::string file_name_text(std::string_view text);
// The absolute text of `text` from the context's base; its display name is recorded with the prefix.
std::string resolve_input_path(const InputPathContext& context, std::string_view text);
// A relative default text resolved like resolve_input_path, recorded as written; anything else
// unchanged.
JsonValue resolve_default_path(const InputPathContext& context, const JsonValue& value);

}  // namespace zu::core
