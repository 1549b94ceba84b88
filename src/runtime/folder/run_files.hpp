#pragma once
// Where a run keeps what it made, under names a reader can compute again from the plan and the
// recorded events alone: each step instance's files under `files/<step folder>/`, the workflow's
// outputs under `outputs/`, every piece of a place at most 255 bytes. And the placing itself: a hard
// link to the store's read-only file, or a read-only copy, moved in by one rename, never through a
// link planted inside the run folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/value/value.hpp"
#include "runtime/folder/io_error.hpp"

namespace zu::runtime {

using InstancePath = std::vector<std::uint32_t>;

// A file's place relative to the run folder, and the digest the store keeps its bytes under.
struct PlacedFile {
  std::string place;
  std::string digest;
  friend bool operator==(const PlacedFile&, const PlacedFile&) = default;
};

// Letters and numbers of any script, "-", "." and "_" kept, anything else one "_"; "_" trimmed from
// both ends; "step" when nothing is left.
std::string sanitize_name(std::string_view text);
// Each "/"-separated piece sanitized, and a piece that is empty, "." or ".." made "_".
std::string sanitize_relative_path(std::string_view text);
// The sanitized id, with "#" and the path ("1.3") unless the path is exactly [1].
std::string step_folder_name(std::string_view id, const InstancePath& path);
// The instance path after the last "#" ("hero#2.3" is [2, 3]); [1] without one or when it does not read.
InstancePath instance_path_of(std::string_view text);
// The name with the kind's extension unless it already ends with it.
std::string with_kind_extension(std::string_view name, std::string_view kind);
// A piece of 256 bytes or more cut to its first bytes, "~", 16 hex digits of its SHA-256 and the
// suffix it protects, 255 bytes at most.
std::string fit_name(std::string_view piece, std::string_view suffix);
// Every piece fitted, the last one keeping the kind's extension.
std::string fit_place(std::string_view place, std::string_view kind);
std::string step_file_place(std::string_view step_folder, std::string_view output,
                            const std::optional<std::string>& sub, std::string_view kind);

using NamedValues = std::vector<std::pair<std::string, core::Value>>;
// The places of the files of a step instance's outputs, in output order.
std::vector<PlacedFile> step_file_places(std::string_view id, const InstancePath& path, const NamedValues& outputs);
// The places of the files of one workflow output.
std::vector<PlacedFile> output_places(std::string_view name, const core::Value& value);

// Puts the source file (the store's copy) at the place inside the run folder. An identical file
// already there is left alone. "{} is not a place inside a run folder" (invalid input) for a place
// with an empty, "." or ".." piece or a backslash, and for one whose folders inside the run folder
// are symbolic links or files. A failure never leaves a partial file at the place.
IoResult<void> place_run_file(const std::filesystem::path& folder, std::string_view place,
                              const std::filesystem::path& source);

// The SHA-256 of a file's bytes.
std::expected<std::string, std::error_code> file_digest(const std::filesystem::path& path);

// A dollar amount a run recorded, in micro-dollars: exact where it can be, else the number rounded to
// the nearest micro-dollar and saturated; 0 for anything unusable (absent, not a number, negative).
std::int64_t usd_to_micros(const core::JsonValue* value);

}  // namespace zu::runtime
