#pragma once
// The scan of a project's runs: dated and named run folders below the runs folder, folders a run was
// placed in anywhere else (found through the run index and the project service's catalog), folders
// half-made by an interrupted run, and staging folders of an interrupted removal. Every folder is
// classified and every run summarised; what cannot be read or classified becomes a finding, so a scan
// never fails. `runs list`, `runs remove` and `cache prune` work from its result.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/project/project_file.hpp"
#include "core/util/unique_fd.hpp"
#include "runtime/events/time_text.hpp"
#include "runtime/folder/io_error.hpp"

namespace zu::cli {

// What `summarize_run_folder` reads from a run folder.
struct RunSummary {
  std::string workflow_id;    // the plan's workflow.id, empty when missing
  std::string workflow_file;  // the plan's workflow.file, empty when missing
  std::string created_at;     // the first run_started's time, else plan.json's modification time
  std::optional<std::string> name;
  std::vector<core::JsonValue> events;  // only when the scan keeps them
  std::string state;  // planned, unfinished, cancelled, succeeded, incomplete, failed
  std::optional<std::string> stopped;
  std::optional<core::JsonValue> charged_usd;
  std::optional<std::string> takes_file;  // only a plain relative path
  bool stand_in = false;
  bool legacy_interrupted = false;  // see `legacy_interrupted`
};

// Whether a run's events leave it interrupted by an engine that reserved budget without naming the
// call it paid for: the fold over the records in order, and the same over a list.
class LegacyInterruptFold {
 public:
  void add(const core::JsonValue& record);
  bool interrupted() const { return interrupted_ || (open_ && unnamed_); }

 private:
  bool interrupted_ = false, open_ = false, unnamed_ = false;
};
bool legacy_interrupted(const std::vector<core::JsonValue>& events);

// Whether a scan keeps each run's records in its summary, or only what the summary says of them.
enum class RunEvents : std::uint8_t { kept, summary_only };

enum class ScanKind : std::uint8_t { run, claimed, removing, missing };
enum class RunPlaceKind : std::uint8_t { dated, named, other, outside };
std::string_view scan_kind_name(ScanKind kind);
std::string_view run_place_name(RunPlaceKind place);

struct ScannedRun {
  ScanKind kind = ScanKind::run;
  std::optional<RunSummary> summary;  // for runs only
  std::filesystem::path path;
  std::optional<std::string> workflow;  // the workflow folder the place implies
  std::optional<std::string> name;      // the run name a named place implies
  RunPlaceKind place = RunPlaceKind::other;
  // The run index's other names of this folder: paths recorded before a folder on the way became a
  // symbolic link (a runs folder moved behind one), which resolve to it.
  std::vector<std::filesystem::path> index_aliases;
};

enum class FindingKind : std::uint8_t {
  walk_error,
  skipped_entry,
  foreign_run,
  unreadable_run,
  no_plan,
  unreadable_entry,
  unreachable_run,
};
std::string_view finding_kind_name(FindingKind kind);

struct ScanFinding {
  std::filesystem::path path;
  std::string message;
  FindingKind kind = FindingKind::walk_error;
};

struct RunScan {
  std::vector<ScannedRun> entries;     // runs newest first, then the others by path
  std::vector<ScanFinding> findings;   // in the order they were met
  std::optional<std::filesystem::path> runs_root;  // the runs folder made canonical, when it is a folder
};

// The project service's catalog of runs, as far as the scan reads it: the run folder of each entry, and
// the names of the entries that could not be read.
struct CatalogListing {
  std::vector<std::filesystem::path> folders;
  std::vector<std::string> unreadable;
};
class RunCatalog {
 public:
  virtual ~RunCatalog() = default;
  // A missing catalog has no entries and no error.
  virtual runtime::IoResult<CatalogListing> list_catalog_entries(const std::filesystem::path& project_root) const = 0;
  // Removes the run entries of the folder (only those of that identity when one is given): how many
  // went. A missing catalog removes none.
  virtual runtime::IoResult<std::size_t> remove_catalog_entries(const std::filesystem::path& project_root,
                                                               const std::filesystem::path& folder,
                                                               const std::optional<std::string>& identity) const = 0;
  // The identity the catalog knows the run folder's run by, read before the folder is removed.
  virtual runtime::IoResult<std::string> unregister_run_folder(const std::filesystem::path& folder) const = 0;
};
// A catalog that finds nothing, removes nothing and knows no identity.
const RunCatalog& no_catalog();

RunScan scan_runs(const core::Project& project, const RunCatalog& catalog = no_catalog(),
                  RunEvents events = RunEvents::kept);

// The workflow and run name a listed entry goes by: its summary's when it is a readable run, else
// what its place says.
std::optional<std::string> entry_workflow(const ScannedRun& entry);
std::optional<std::string> entry_name(const ScannedRun& entry);

// `.zu/runs/lock` taken for a verb that changes run folders, its failure worded for the verb.
core::Result<core::UniqueFd> lock_runs_for_verb(const std::filesystem::path& project_root);

// The outcome of checking a folder's plan.json. A plan carries its document and modification time, so
// that summarising the run does not read it again.
struct PlanCheck {
  enum class Kind : std::uint8_t { absent, plan, not_plan, problem };
  Kind kind = Kind::absent;
  std::string message;  // for a problem
  std::optional<core::JsonValue> document;
  runtime::WallTime modified{};
};
// "plan.json: {}", "plan.json is not a regular file" and "plan.json is too large" (over 16 MiB) are
// problems; JSON that is not a plan of this program is not_plan.
PlanCheck check_plan_json(const std::filesystem::path& folder);

// "plan.json: {}", "plan.json cannot be read", "events.jsonl is not a regular file", "events.jsonl: {}".
std::expected<RunSummary, std::string> summarize_run_folder(const std::filesystem::path& folder);

// Nothing but regular files named run.lock, .DS_Store or a temporary name (an empty folder too).
bool holds_only_scaffolding(const std::filesystem::path& folder);

struct RunPlace {
  RunPlaceKind place = RunPlaceKind::other;
  std::optional<std::string> workflow;
  std::optional<std::string> name;
};

}  // namespace zu::cli
