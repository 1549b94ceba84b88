#pragma once
// Where a run keeps what it made, under names a reader can compute again from the plan and the
// recorded events alone: each step instance's files under `files/<step folder>/`, the workflow's
// outputs under `outputs/`, every piece of a place at most 255 bytes. And the placing itself: a hard
// link to the store's read-only file, or a read-only copy, moved in by one rename, never through a
// link planted inside the run folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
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
// The take numbers of an instance id ("hero#2.3" is [2, 3]); [1] when it has none or is no id.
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

// Distinct texts for candidates that may share one: `make(i, sub)` gives candidate i's text from a
// sub-path. Each takes the text of its own sub-path unless an earlier candidate holds it; then the
// sub-path with "~" and 8 hex digits of the SHA-256 of its key (of the key and a count, should that be
// held too). A text that was unique keeps its plain form, so what was placed before is found again.
std::vector<std::string> distinct_places(
    const std::vector<std::string>& subs, const std::vector<std::string>& keys,
    const std::function<std::string(std::size_t, const std::string&)>& make);

// One file of an output as its place is made: the key it carries (its own non-empty `key`, else the
// key of the collection entry it is directly the value of) and its kind.
struct FileSlot {
  std::optional<std::string_view> key;
  std::string_view kind;
};
// The places of one step output's files, in order: one file is `<output><ext>`; several are
// `<output>/<sub><ext>`, the sub-path being the key made safe, or the position without one.
std::vector<std::string> step_output_places(std::string_view step_folder, std::string_view output,
                                            const std::vector<FileSlot>& files);
// The places of one workflow output's files, in order; `whole` when its value is itself a file.
std::vector<std::string> workflow_output_places(std::string_view output, bool whole,
                                                const std::vector<FileSlot>& files);

// The step folders of one run: each named by its step path, sanitized, with the take. A path whose
// name an earlier path holds gets "~" and 8 hex digits of its own SHA-256. Paths hold names in the
// order their `node_finished` events were recorded, so a reader folding the events names the folders
// as the run placed them.
class StepFolders {
 public:
  // The folder of an instance of the path, as its files are placed once its `node_finished` is next.
  std::string folder_of(std::string_view step_path, const InstancePath& take) const;
  // The path's `node_finished` is recorded.
  void record(std::string_view step_path);
  // One recorded event: a `node_finished` with a text `path` records it.
  void fold(const core::JsonValue& event);

 private:
  std::string stem_of(std::string_view step_path) const;
  std::unordered_map<std::string, std::string> holders_;  // folder name (without the take) -> step path
};

using NamedValues = std::vector<std::pair<std::string, core::Value>>;
// The places of the files of a step instance's outputs, in output order, in its step folder.
std::vector<PlacedFile> step_file_places(std::string_view step_folder, const NamedValues& outputs);
// The places of the files of one workflow output.
std::vector<PlacedFile> output_places(std::string_view name, const core::Value& value);

// Puts the source file (the store's copy) at the place inside the run folder. An identical file
// already there is left alone. "{} is not a place inside a run folder" (invalid input) for a place
// with an empty, "." or ".." piece or a backslash, and for one whose folders inside the run folder
// are symbolic links or files. A failure never leaves a partial file at the place.
// A source named by a digest that is copied (the run folder on another file system than the store)
// is hashed on the way; bytes that do not match the name are the invalid-data error
// kStoredCopyDamaged, and nothing is placed.
IoResult<void> place_run_file(const std::filesystem::path& folder, std::string_view place,
                              const std::filesystem::path& source);
inline constexpr std::string_view kStoredCopyDamaged =
    "the store's copy does not match its digest; run again to make it";
// The invalid-data error for a source that is not a regular file itself (a link in its place, a pipe, a
// folder): nothing is placed. A source with a write bit is copied rather than linked.
inline constexpr std::string_view kStoredCopyNotAFile =
    "the store's copy is not a regular file; run again to make it";

// The SHA-256 of a file's bytes.
std::expected<std::string, std::error_code> file_digest(const std::filesystem::path& path);

// A dollar amount a run recorded, in micro-dollars: exact where it can be, else the number rounded to
// the nearest micro-dollar and saturated; 0 for anything unusable (absent, not a number, negative).
std::int64_t usd_to_micros(const core::JsonValue* value);

}  // namespace zu::runtime
