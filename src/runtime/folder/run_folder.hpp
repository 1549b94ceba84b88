#pragma once
// The folder of one run: its lock `run.lock`, its copy of the plan `plan.json`, its event log
// `events.jsonl`, and what was placed for its steps (`files/`) and outputs (`outputs/`). This holds
// the lock that keeps two invocations from running one folder, the checks made before a folder is
// used again, the run's plan copy, the naming of new dated folders and the sweep of leftover
// temporary files. Messages name the folder by the text the user sees.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/util/unique_fd.hpp"
#include "core/value/value.hpp"

namespace zu::runtime {

// The exclusive lock on a run folder's `run.lock`, held until this is dropped. The lock file is never
// removed and never written.
struct RunFolderLock {
  std::filesystem::path folder;
  std::string display;
  core::UniqueFd lock_file;
};

// Locks the folder (following a link to it): "{} no longer exists", "cannot open {}/run.lock: {}",
// "another invocation is running {}" (at once, never waiting), "cannot lock {}/run.lock: {}", and
// "{} was removed while this invocation started" when `run.lock` was replaced meanwhile or is a
// symbolic link (it is never opened through one). Class Command.
core::Result<RunFolderLock> lock_run_folder(const std::filesystem::path& folder, std::string_view display);
// Makes the folder and its missing parents first: "cannot make {}: {}".
core::Result<RunFolderLock> make_and_lock_run_folder(const std::filesystem::path& folder, std::string_view display);

// Whether the open file is the file at the path (a final symbolic link not followed).
bool same_file(int fd, const std::filesystem::path& path);

// A run's name: 1 to 64 ASCII letters, digits, "_" or "-", beginning with a letter or digit.
bool is_valid_run_name(std::string_view name);

// "{} holds {}, which ZU did not write; move it out first", as the removal of a run words it; a folder
// that holds a run's events.jsonl without its plan.json is "{} holds a run record but no plan.json;
// choose a new folder".
core::Result<void> check_folder_unused(const std::filesystem::path& folder, std::string_view display);

// Removes every leftover temporary file from the folder's tree without entering linked folders.
void remove_stale_temp_files(const RunFolderLock& lock);
// Takes back what a new run put in its folder before its plan could be written (`run.lock` and any
// temporary file), while the lock is still held, so that the folder is no claim without a run: an
// empty folder the invocation made can then be removed, and the same name used again.
void release_unplanned_folder(const RunFolderLock& lock);

// Today's date in the local time zone, "2025-03-14".
std::string local_date_text();
// A new, empty folder <base>/<name>/<date>-<n> with the smallest free n from 1 (anything at a name,
// a plain file too, takes it; another process creating one meanwhile only moves on to the next n).
std::expected<std::filesystem::path, std::error_code> make_dated_run_folder(const std::filesystem::path& base,
                                                                            std::string_view name);
std::expected<std::filesystem::path, std::error_code> make_dated_run_folder(const std::filesystem::path& base,
                                                                            std::string_view name,
                                                                            std::string_view date);

std::filesystem::path events_path(const std::filesystem::path& folder);
std::filesystem::path plan_path(const std::filesystem::path& folder);

// The bytes of a folder's `plan.json`, read as a regular file under the document cap; the reason
// when it cannot be: the reader's words, or "not a file" for a symbolic link, which the program never
// writes there. Read by `read_plan_bytes`, as every reader of a run's plan reads it.
std::expected<std::string, std::string> read_plan_file(const std::filesystem::path& folder);

// What a folder's `plan.json` holds.
struct RunPlanAbsent {};
struct RunPlanUnreadable {
  std::string reason;  // "it is not UTF-8 text", "it is not a JSON object", the parser's or the system's words
};
using RunPlanRead = std::variant<RunPlanAbsent, RunPlanUnreadable, core::JsonValue>;
// With `kept`, the document holds only those top-level members (the rest is checked, never built).
RunPlanRead read_run_plan(const std::filesystem::path& folder,
                          std::optional<std::span<const std::string_view>> kept = std::nullopt);

// Refuses a folder that holds a run of another plan: "{} holds a plan.json that cannot be read ({});
// choose a new folder" or "{} holds a run of another workflow or other inputs; choose a new folder".
core::Result<void> check_folder_plan(const std::filesystem::path& folder, std::string_view display,
                                     std::string_view plan_digest);
// Refuses resuming a stand-in run without a stand-in and the other way round.
core::Result<void> check_folder_stand_in(const std::filesystem::path& folder, std::string_view display, bool stand_in);
// Both checks, in that order, over one reading of the plan.
core::Result<void> check_folder_run(const std::filesystem::path& folder, std::string_view display,
                                    std::string_view plan_digest, bool stand_in);
// The reading those checks make of a folder's plan, and both checks of such a reading.
RunPlanRead read_checked_plan(const std::filesystem::path& folder);
core::Result<void> check_run_plan(const RunPlanRead& read, std::string_view display, std::string_view plan_digest,
                                  bool stand_in);
// Whether the plan is an object whose `stand_in` member is the JSON value true.
bool plan_stand_in(const core::JsonValue& plan);

// The run members of the plan copy, set on the plan document after it is built.
struct RunPlanMembers {
  std::string plan_digest;
  core::JsonValue steps;  // the declared steps by declaration path
  std::vector<std::pair<std::string, core::Value>> inputs;  // the bound inputs in their order
  std::vector<std::string> view_origins;
  std::string takes_file;  // left out when empty
  bool stand_in = false;
};
// The plan document with `plan`, `steps`, `inputs`, `view_origins`, then `takes_file` and `stand_in`
// when they apply. A failed or non-object document is passed on unchanged.
core::Result<core::JsonValue> build_run_plan(core::Result<core::JsonValue> document, const RunPlanMembers& members);
// Writes `plan.json` (indented) when nothing has that name; a present one, whatever it is, stays.
std::error_code write_plan_if_absent(const RunFolderLock& lock, const core::JsonValue& plan);
// The same with the text written in pieces, handed to the sink `write` is given; `write` is called only
// when the plan is written (a resumed run's is there already).
std::error_code write_plan_if_absent(
    const RunFolderLock& lock, const std::function<void(const std::function<void(std::string&)>&)>& write);

// "no such file or folder", "permission denied", or the standard text of the error.
std::string folder_error_text(std::error_code error);

}  // namespace zu::runtime
