/*
 * Removes run folders chosen by argument or by filter, or reports what a removal would do when
 * --yes is absent. remove_runs makes one scan, selects targets through resolve_target or
 * select_by_filters, holds back runs that picks still need, and hands each remaining target to
 * remove_target or classify_removal. Targets refer to runs by their index in that scan, so it must
 * stay unchanged until the results are printed. With --yes the runs lock is taken before the scan
 * and kept to the end, and remove_folder still checks each folder again, as it may have changed
 * since.
 */
#include "cli/verbs/runs/runs_remove.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cli/print/invoker.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/removal_checks.hpp"
#include "cli/verbs/run_names.hpp"
#include "cli/verbs/runs/run_removal.hpp"
#include "cli/verbs/runs/runs_list.hpp"
#include "cli/verbs/verb_support.hpp"
#include "core/json/utf8.hpp"
#include "core/project/project_file.hpp"
#include "core/util/path_eq.hpp"
#include "runtime/events/time_text.hpp"
#include "runtime/folder/run_index.hpp"

namespace zu::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChanged = "it changed since it was selected; list the runs again";

std::string program() { return std::string(program_name(current_invoker().value_or(Invoker::ZezuvUd))); }

// Reads errno, so it has to be called before any other call that could overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

using Target = RemovalTarget;
using Result = RemovalResult;

// A refusal takes nothing away, so both sizes are zero and the totals can add up every result
// alike.
Result refused(Target target, std::string code, std::string message) {
  return {std::move(target), "refused", std::move(code), std::move(message), 0, 0};
}

// A failed argument; typed keeps it as the user wrote it, for the "run" member of the JSON error.
struct TargetError {
  std::string code;
  std::string message;
  std::string typed;
};

// Whether `path` is `folder` or lies inside it, on canonical texts.
bool lies_in(const std::string& path, const std::string& folder) {
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  // The text after the prefix must begin a new component: /p/runs2 starts with /p/runs but is not
  // inside it. The root needs its own case because its text already ends in the slash.
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

// The paths of the scanned entries that are not missing, sorted, so that the entries inside a folder
// are one range.
class EntryPaths {
 public:
  explicit EntryPaths(const RunScan& scan) {
    // A missing entry has no folder on disk, so it cannot make another folder count as occupied.
    for (const ScannedRun& entry : scan.entries)
      if (entry.kind != ScanKind::missing) paths_.push_back(entry.path.native());
    std::sort(paths_.begin(), paths_.end());
  }
  // Whether another entry lies inside the folder.
  bool holds_others(const fs::path& folder) const {
    // The slash makes the search land on contents rather than on siblings: for /r/a, the path
    // /r/a-b sorts before /r/a/ and is skipped, while /r/a/x is the first one found. If any path
    // has the prefix, the first path not below it does.
    const std::string prefix = folder.native() == "/" ? "/" : folder.native() + "/";
    auto it = std::lower_bound(paths_.begin(), paths_.end(), prefix);
    return it != paths_.end() && it->compare(0, prefix.size(), prefix) == 0 && *it != folder.native();
  }

 private:
  std::vector<std::string> paths_;
};

// The project root, its runs folder, its cache and its .zu, canonical as far as they exist, sorted.
std::vector<std::string> project_state_paths(const core::Project& project, const RunScan& scan) {
  std::vector<std::string> paths = {
      canonicalize_existing_prefix(project.root).native(),
      (scan.runs_root ? *scan.runs_root : canonicalize_existing_prefix(core::project_runs_dir(project))).native(),
      canonicalize_existing_prefix(core::project_cache_dir(project)).native(),
      canonicalize_existing_prefix(project.root / ".zu").native(),
  };
  std::sort(paths.begin(), paths.end());
  return paths;
}

// True when the folder is one of the state paths or an ancestor of one. With runs in /p/runs, both
// /p and /p/runs match, while /p/runs/x does not.
bool holds_project_state(const fs::path& folder, const std::vector<std::string>& state) {
  return std::any_of(state.begin(), state.end(), [&](const std::string& p) { return lies_in(p, folder.native()); });
}

// The time a folder last changed, standing for its age where no creation time is recorded. None
// when it cannot be read, which both callers take as "no match".
std::optional<std::chrono::system_clock::time_point> folder_mtime(const fs::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A run is dated by its recorded creation time, any other entry by its folder's modification time.
// The comparison is strict, so a run created exactly at the cutoff is kept, and a time that cannot
// be read never matches.
bool created_before(const ScannedRun& entry, std::time_t cutoff) {
  const auto limit = std::chrono::system_clock::from_time_t(cutoff);
  if (entry.kind == ScanKind::run && entry.summary) {
    auto created = runtime::parse_rfc3339(entry.summary->created_at);
    return created && *created < limit;
  }
  auto modified = folder_mtime(entry.path);
  return modified && *modified < limit;
}

// Keeps the filters off a claimed folder less than a minute old, which an invocation may be about
// to fill. Whole seconds count: 59.9 s floors to 59 and is young, 60 s is not. A modification time
// in the future counts as young too.
bool just_claimed(const ScannedRun& entry) {
  if (entry.kind != ScanKind::claimed) return false;
  auto modified = folder_mtime(entry.path);
  if (!modified) return false;
  const auto now = std::chrono::system_clock::now();
  if (*modified > now) return true;
  return std::chrono::floor<std::chrono::seconds>(now - *modified) < std::chrono::seconds(60);
}

// What the filters chose, and how many matching entries were passed over for each reason. The text
// output shows only reasons listed in kPassedWords; the JSON output writes all of them.
struct Selection {
  std::vector<Target> targets;
  std::map<std::string, std::size_t> passed;  // by reason
};

// An entry must satisfy every filter given. One that fails a filter is dropped without a trace;
// one that matches but may not be removed this way is counted in passed, so the user learns why it
// stayed.
Selection select_by_filters(const RunsRemoveArgs& args, const RunScan& scan, std::optional<std::time_t> cutoff,
                            const EntryPaths& paths) {
  Selection selection;
  for (std::size_t i = 0; i < scan.entries.size(); ++i) {
    const ScannedRun& entry = scan.entries[i];
    if (args.workflow && entry_workflow(entry) != *args.workflow) continue;
    if (!args.state.empty() &&
        std::find(args.state.begin(), args.state.end(), listing_state_word(entry)) == args.state.end())
      continue;
    if (cutoff && !created_before(entry, *cutoff)) continue;
    // Only dated runs can be selected by filter; each `continue` here moves on to the next entry
    // of the loop, not just out of the switch.
    switch (entry.place) {
      case RunPlaceKind::named: ++selection.passed["named"]; continue;
      case RunPlaceKind::other: ++selection.passed["explicit"]; continue;
      case RunPlaceKind::outside: ++selection.passed["external"]; continue;
      case RunPlaceKind::dated: break;
    }
    if (just_claimed(entry)) {
      ++selection.passed["young"];
      continue;
    }
    // The scanned paths are checked first as that costs no disk access; holds_nested_run then
    // looks on disk for runs the scan did not list.
    if (paths.holds_others(entry.path) || holds_nested_run(entry.path)) {
      ++selection.passed["holds_runs"];
      continue;
    }
    selection.targets.push_back({i, entry.path, entry.path.native()});
  }
  return selection;
}

// Whether the text can be read as WORKFLOW/NAME: exactly one slash and a valid run name after it.
// "flow/a" qualifies, "flow/a/b" does not, and "./flow/a" is always a path, which gives the user a
// way to force that reading.
bool is_named_form(std::string_view text) {
  if (text.starts_with("./") || !is_plain_relative_path(text)) return false;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
  if (!core::is_utf8(text)) return false;
  return validate_run_name(text.substr(slash + 1)).has_value();
}

// Tries three readings in order: a named run, an existing folder, then a folder that is gone but
// still recorded. Every failure comes back as a code and a message, and nothing on disk is
// changed.
std::expected<Target, TargetError> resolve_target(const std::string& typed, const fs::path& here, const RunScan& scan,
                                                  const EntryPaths& paths, const std::vector<std::string>& state,
                                                  const core::Project& project, const RunCatalog& catalog) {
  auto error = [&](std::string code, std::string message) {
    return std::unexpected(TargetError{std::move(code), std::move(message), typed});
  };
  if (typed.empty()) return error("invalid_target", "an empty RUN selects nothing");
  // An absolute argument replaces the working directory here, as operator/ of std::filesystem
  // defines it.
  const fs::path p = here / typed;
  struct stat st;
  // Links are not followed, so a dangling link counts as existing and is refused below rather than
  // taken for a folder that is gone.
  const bool exists = ::lstat(p.c_str(), &st) == 0;
  // Saved at once, because the calls in between may overwrite errno before it is examined further
  // down.
  const int lstat_errno = exists ? 0 : errno;
  const bool named_form = is_named_form(typed);
  if (named_form) {
    const std::size_t slash = typed.find('/');
    const std::string workflow = typed.substr(0, slash), name = typed.substr(slash + 1);
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < scan.entries.size(); ++i) {
      const ScannedRun& entry = scan.entries[i];
      if (entry.place == RunPlaceKind::named && entry_workflow(entry) == workflow && entry_name(entry) == name)
        found.push_back(i);
    }
    // Workflow sources may share an id, so one WORKFLOW/NAME can match several runs; none is
    // chosen on the user's behalf.
    if (found.size() > 1)
      return error("ambiguous_target", typed + " names runs of several workflow sources; give a run folder");
    if (found.size() == 1) {
      const ScannedRun& entry = scan.entries[found.front()];
      std::error_code ec;
      // With nothing at the typed path, the named run is the only meaning left.
      if (!exists) return Target{found.front(), entry.path, typed};
      // Something exists at that path as well: it is accepted only if it is the run's own folder,
      // otherwise the two readings conflict.
      const fs::path canonical = fs::canonical(p, ec);
      if (!ec && core::path_eq(canonical, entry.path)) return Target{found.front(), entry.path, typed};
      return error("ambiguous_target",
                   fmt::format("{} names both a folder and a named run; give the run folder as ./{}", typed, typed));
    }
  }
  if (exists) {
    struct stat target;
    // Links are followed here, so a link to a run folder selects that run, through its canonical
    // path.
    if (::stat(p.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return error("not_a_run", typed + " is not a run folder");
    std::error_code ec;
    const fs::path canonical = fs::canonical(p, ec);
    if (ec) return error("invalid_target", typed + ": " + core::os_error_text(ec));
    const std::string holds_state = typed + " holds the project, its runs, its cache or .zu; it is not a run folder";
    // The folder must be one the scan lists. Even then it is refused if it contains project state
    // or other runs, as those would be deleted along with it.
    if (auto at = list_has_path(scan.entries, canonical)) {
      if (holds_project_state(canonical, state)) return error("not_a_run", holds_state);
      if (paths.holds_others(canonical) || holds_nested_run(canonical)) return error("not_a_run", typed + " holds other runs; remove them first");
      return Target{*at, scan.entries[*at].path, typed};
    }
    if (holds_project_state(canonical, state)) return error("not_a_run", holds_state);
    return error("not_a_run", typed + " is not a run folder");
  }
  // Only ENOENT means the folder is gone; with any other error, such as a denied permission, its
  // state is unknown and nothing may be forgotten.
  if (lstat_errno != ENOENT) return error("invalid_target", typed + ": " + core::os_error_text({lstat_errno, std::system_category()}));
  // The folder itself cannot be resolved any more, so only the part of the path that exists is
  // made canonical, to compare with recorded paths.
  const fs::path folder = canonicalize_existing_prefix(p);
  if (auto at = list_has_path(scan.entries, folder); at && scan.entries[*at].kind == ScanKind::missing)
    return Target{*at, scan.entries[*at].path, typed};
  // A path the scan does not list can still be recorded in the catalog or the index. A list that
  // cannot be read adds nothing. The target then has no scan index, which later means "forget the
  // records" instead of "remove a folder".
  bool recorded = false;
  if (auto listed = catalog.list_catalog_entries(project.root))
    for (const fs::path& f : listed->folders) recorded = recorded || core::path_eq(f, folder);
  if (auto indexed = runtime::list_run_index(project.root))
    for (const fs::path& f : *indexed) recorded = recorded || core::path_eq(f, folder);
  if (recorded) return Target{std::nullopt, folder, typed};
  return error("invalid_target", named_form ? "there is no run " + typed : "there is no run folder " + typed);
}

// Whether another process holds the folder's run.lock (never created here).
bool run_lock_held(int folder) {
  // Opened without O_CREAT, so a dry run leaves no lock file behind; where there is none, nobody
  // holds it.
  core::UniqueFd lock(::openat(folder, "run.lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!lock) return false;
  // Does not wait for the lock. If it is free the probe takes it for a moment, until `lock` goes
  // out of scope.
  return ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

// The dry run's counterpart of remove_target: the same first checks in the same order, but nothing
// is renamed, deleted or unrecorded. The sizes are those a removal would report.
RemovalResult classify_removal(const RemovalTarget& target, const RunScan& scan) {
  // The index has to be tested first, as it is empty for a target known only from the records.
  if (!target.scanned || scan.entries[*target.scanned].kind == ScanKind::missing) return {target, "would_forget"};
  const ScannedRun& entry = scan.entries[*target.scanned];
  auto opened = open_run_folder(entry.path);
  if (!opened) return {target, "would_remove"};
  if (run_lock_held(opened->folder.get())) return refused(target, "active", "an invocation is running it");
  // An entry of kind removing is not checked for foreign entries, here or in remove_folder, which
  // makes that check before it gives a folder its staging name.
  if (entry.kind == ScanKind::run || entry.kind == ScanKind::claimed) {
    if (auto foreign = find_foreign_entry(opened->folder.get()))
      return refused(target, "not_removable", fmt::format("it holds {}, which ZU did not write; move it out first", *foreign));
  }
  const RunFolderSizes sizes = run_folder_sizes(opened->folder.get());
  return {target, "would_remove", std::nullopt, std::nullopt, sizes.freed, sizes.cache};
}

namespace {

// Takes one scanned folder away; the runs lock is held by the caller. The folder is worked on through
// the descriptor opened first, so a link put in its place is never followed, and an index entry is
// dropped only once its folder has left that path: a crash at any point leaves every folder where a
// scan finds it.
Result remove_folder(const Target& target, const ScannedRun& entry, const core::Project& project,
                     const RunCatalog& catalog) {
  const fs::path& f = entry.path;
  const bool staged_already = entry.kind == ScanKind::removing;
  const bool external = entry.place == RunPlaceKind::outside;
  auto opened = open_run_folder(f);
  if (!opened) {
    // These three errors mean the path no longer leads to a real folder, so the scan is out of
    // date; other errors are reported as they are.
    if (opened.error() == std::errc::too_many_symbolic_link_levels || opened.error() == std::errc::not_a_directory ||
        opened.error() == std::errc::no_such_file_or_directory)
      return refused(target, "changed", std::string(kChanged));
    return refused(target, "not_removable", core::os_error_text(opened.error()));
  }
  const int dir = opened->folder.get();
  const int parent = opened->parent.get();

  // Created if absent, since the folder must be locked while it is emptied. The lock is tried
  // without waiting: if another invocation holds it, the run is active and is left alone.
  core::UniqueFd lock(::openat(dir, "run.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!lock) return refused(target, "not_removable", "run.lock: " + core::os_error_text(last_error()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return refused(target, "active", "an invocation is running it");
    return refused(target, "not_removable", "run.lock: " + core::os_error_text(last_error()));
  }
  // Checked once the lock is held: a run.lock replaced in the meantime would leave this lock on a
  // file nobody else opens, and a renamed folder would no longer be the one selected.
  if (!is_entry_of(dir, "run.lock", lock.get()) || !is_entry_of(parent, opened->name, dir))
    return refused(target, "changed", std::string(kChanged));

  // Lets functions that take a path reach the opened folder, even if its name now leads elsewhere.
  const fs::path here = descriptor_path(dir);
  // The folder must still hold what was selected: the same workflow, source and creation time for
  // a run, and nothing but scaffolding for a claimed folder, in which a run may have started
  // since.
  if (entry.kind == ScanKind::run) {
    auto now = summarize_run_folder(here);
    if (!now || !entry.summary || now->workflow_id != entry.summary->workflow_id ||
        now->workflow_file != entry.summary->workflow_file || now->created_at != entry.summary->created_at)
      return refused(target, "changed", std::string(kChanged));
  } else if (entry.kind == ScanKind::claimed && !holds_only_scaffolding(here)) {
    return refused(target, "changed", std::string(kChanged));
  }
  if (entry.kind != ScanKind::removing) {
    if (auto foreign = find_foreign_entry(dir))
      return refused(target, "not_removable", fmt::format("it holds {}, which ZU did not write; move it out first", *foreign));
  }
  std::optional<std::string> identity;
  // What the catalog returns for this path is kept, to be handed to remove_catalog_entries once
  // the folder is gone.
  if (auto known = catalog.unregister_run_folder(f)) identity = std::move(*known);
  // Measured before the emptying, after which there would be nothing left to count.
  const RunFolderSizes sizes = run_folder_sizes(dir);

  // For a folder already under its staging name, s and staged stay the current path and name, and
  // the whole rename step is skipped.
  fs::path s = f;
  std::string staged = opened->name;
  bool had_entry = false;
  if (!staged_already) {
    if (!f.has_parent_path() || f.parent_path() == f) return refused(target, "not_removable", "it has no parent folder");
    // The new name is in the same parent, so the move is a single rename and never a copy.
    staged = staging_name();
    s = f.parent_path() / staged;
    // An outside folder is found only through the index: its staged name is recorded before it moves.
    if (external) {
      if (auto recorded = runtime::record_run_path_in_index(project.root, s); !recorded)
        return refused(target, "not_removable", recorded.error().text());
    }
    if (::renameat(parent, opened->name.c_str(), parent, staged.c_str()) != 0) {
      // The text is taken before the index call, which could change errno.
      const std::string error = core::os_error_text(last_error());
      if (external) (void)runtime::remove_run_index_entry(project.root, s);
      return refused(target, "not_removable", error);
    }
    // A rename goes by name, so what was moved may not be the folder that was opened; device and
    // inode decide.
    if (!is_entry_of(parent, staged, dir)) {
      // Something else was renamed: put it back where it was.
      (void)::renameat(parent, staged.c_str(), parent, opened->name.c_str());
      if (external) (void)runtime::remove_run_index_entry(project.root, s);
      return refused(target, "changed", std::string(kChanged));
    }
    // Remembers whether the index knew the old path, so that undoing the rename restores an entry
    // only where there was one.
    had_entry = runtime::remove_run_index_entry(project.root, f).value_or(false);
  }

  // Looked for again after the rename, because a run may have started inside since the selection
  // and would be deleted with the folder.
  if (holds_nested_run(dir)) {
    if (staged_already) return refused(target, "changed", "a run started inside it; list the runs again");
    // Undoes the staging: the folder first, then its index entries. If the old name has been taken
    // meanwhile, the folder stays under its staging name, and an outside one keeps the index entry
    // through which it can be found.
    if (::renameat(parent, staged.c_str(), parent, opened->name.c_str()) == 0) {
      if (had_entry) (void)runtime::record_run_path_in_index(project.root, f);
      if (external) (void)runtime::remove_run_index_entry(project.root, s);
      return refused(target, "changed", "a run started inside it since it was selected; list the runs again");
    }
    return refused(target, "changed",
                   fmt::format("a run started inside it since it was selected, and its place was taken meanwhile ({}); "
                               "it was left as {}",
                               core::os_error_text(last_error()), staged));
  }

  // Emptied through the descriptor, so the name plays no part. Errors are collected instead of
  // ending the work, and as much as possible is deleted.
  std::vector<std::string> errors = delete_staged_folder(dir);
  // The lock is held until the folder is gone, so no invocation can claim it half emptied.
  if (::unlinkat(dir, "run.lock", 0) != 0 && errno != ENOENT)
    errors.push_back("run.lock: " + core::os_error_text(last_error()));
  // AT_REMOVEDIR succeeds only on an empty folder, so anything that could not be deleted keeps the
  // folder in place. ENOENT means it is already gone.
  if (::unlinkat(parent, staged.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    errors.push_back(core::os_error_text(last_error()));
  lock.reset();

  (void)catalog.remove_catalog_entries(project.root, f, identity);
  // The catalog may know the folder under its staging name as well; for one staged earlier, f and
  // s are the same path and the call above was enough.
  if (!staged_already) (void)catalog.remove_catalog_entries(project.root, s, std::nullopt);

  struct stat st;
  // Whether the folder is still there decides the outcome, not the list of errors. An outside
  // folder is recorded under its staging name again, so a later removal can find it and finish.
  if (::fstatat(parent, staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (external) (void)runtime::record_run_path_in_index(project.root, s);
    return {target,
            "partial",
            "io",
            fmt::format("{} was left behind ({}); run {} runs remove on it to finish", staged,
                        errors.empty() ? std::string() : errors.front(), program()),
            sizes.freed,
            sizes.cache};
  }
  (void)runtime::remove_run_index_entry(project.root, s);
  // The index's other names of the folder go with it, or they would name a run that is gone.
  for (const fs::path& alias : entry.index_aliases) (void)runtime::remove_run_index_entry(project.root, alias);
  return {target, "removed", std::nullopt, std::nullopt, sizes.freed, sizes.cache};
}

}  // namespace

// Does the real removal of one target; the caller holds the runs lock. A target with no folder on
// disk only loses its index and catalog records and comes back as "forgotten".
RemovalResult remove_target(const RemovalTarget& target, const RunScan& scan, const core::Project& project,
                            const RunCatalog& catalog) {
  if (!target.scanned || scan.entries[*target.scanned].kind == ScanKind::missing) {
    (void)runtime::remove_run_index_entry(project.root, target.folder);
    (void)catalog.remove_catalog_entries(project.root, target.folder, std::nullopt);
    return {target, "forgotten"};
  }
  return remove_folder(target, scan.entries[*target.scanned], project, catalog);
}

namespace {

// The reasons and their wording for the "passed" row, in the order they are printed. A reason
// added to Selection::passed needs a row here, or the text output leaves it out.
constexpr std::pair<std::string_view, std::string_view> kPassedWords[] = {
    {"named", "named"},
    {"explicit", "placed with --run"},
    {"external", "outside the runs folder"},
    {"holds_pick", "holding the last copy of a pick"},
    {"young", "just claimed"},
    {"holds_runs", "holding other runs"},
};

// One result as JSON: the listing object of the run, followed by the outcome, the sizes and, if
// set, a code and message.
core::JsonValue result_object(const Result& result, const RunScan& scan, const fs::path& here) {
  core::JsonValue value;
  if (result.target.scanned) {
    value = run_listing_object(scan.entries[*result.target.scanned], here);
  } else {
    // A target outside the scan has no entry to describe, so the members of run_listing_object are
    // filled in by hand; the two must be kept in step.
    core::JsonObject o;
    o.emplace("folder", display_path(result.target.folder, here));
    for (const char* member : {"workflow", "source", "name"}) o.emplace(member, nullptr);
    o.emplace("placement", "external");
    o.emplace("state", "missing");
    o.emplace("created_at", nullptr);
    o.emplace("charged_usd", nullptr);
    o.emplace("stand_in", false);
    value = core::JsonValue(std::move(o));
  }
  core::JsonObject& o = value.as_object();
  o.emplace("outcome", result.outcome);
  if (result.code) o.emplace("code", *result.code);
  if (result.message) o.emplace("message", *result.message);
  o.emplace("freed_bytes", result.freed);
  o.emplace("cache_bytes", result.cache);
  return value;
}

// The label run_listing_line would use, so a run has the same name in both commands; a target
// outside the scan is shown as it was typed.
std::string result_label(const Result& result, const RunScan& scan, const fs::path& here) {
  if (!result.target.scanned) return result.target.typed;
  const ScannedRun& entry = scan.entries[*result.target.scanned];
  const auto workflow = entry_workflow(entry);
  const auto name = entry_name(entry);
  if (entry.place == RunPlaceKind::named && workflow && name) return *workflow + "/" + *name;
  return display_path(entry.path, here);
}

}  // namespace

// The first full hour of that day in the local time zone, normally midnight, so that --before
// leaves out runs of the day itself. None unless the text is exactly a YYYY-MM-DD date that
// exists.
std::optional<std::time_t> parse_before_date(std::string_view text) {
  const std::string s(text);
  struct tm date{};
  const char* end = ::strptime(s.c_str(), "%Y-%m-%d", &date);
  // strptime stops at the first character it cannot use, so text after the date, as in
  // "2024-05-01x", shows up here.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // Normalised in UTC, so that a day the month lacks comes back as another date and is refused.
  struct tm normal = date;
  normal.tm_hour = 12;
  const time_t noon = ::timegm(&normal);
  struct tm back{};
  char buffer[32];
  // "2023-02-30" comes back as "2023-03-02" and no longer equals the input. The comparison also
  // refuses "2023-2-3", which comes back with zeros added.
  if (::gmtime_r(&noon, &back) == nullptr || std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &back) == 0 ||
      s != buffer)
    return std::nullopt;
  // Some time zones move their clocks forward at midnight, so a day can begin at 01:00. The first
  // of these hours that exists on that day is used.
  for (int hour : {0, 1, 2}) {
    struct tm local{};
    local.tm_year = back.tm_year;
    local.tm_mon = back.tm_mon;
    local.tm_mday = back.tm_mday;
    local.tm_hour = hour;
    // Leaves it to mktime to find out whether daylight saving time applies.
    local.tm_isdst = -1;
    const time_t instant = ::mktime(&local);
    if (instant == static_cast<time_t>(-1)) continue;
    struct tm check{};
    if (::localtime_r(&instant, &check) == nullptr) continue;
    // mktime moves an hour that does not exist to another time; converting back reveals it, and
    // the next hour is tried.
    if (check.tm_year == back.tm_year && check.tm_mon == back.tm_mon && check.tm_mday == back.tm_mday &&
        check.tm_hour == hour && check.tm_min == 0)
      return instant;
  }
  return std::nullopt;
}

// Decimal units with one digit after the point: 999 gives "999 B", 1500 gives "1.5 kB", and
// 1234567 is divided twice to give "1.2 MB". Division stops at TB, so larger sizes show as
// thousands of TB.
std::string format_size(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (value >= 1000.0 && unit < 3) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Returns 0 when all went well, 1 when a target was refused or only partly removed, and 2 when an
// argument could not be resolved. Entries the filters passed over do not count as failures.
VerbResult remove_runs(const RunsRemoveArgs& args, const RunCatalog& catalog) {
  // With no run and no filter every dated run would match, so a bare command is refused instead.
  if (args.runs.empty() && !args.workflow && args.state.empty() && !args.before)
    return core::fail(core::ErrorClass::Command,
                      "runs remove takes run folders, WORKFLOW_ID/NAME, or --workflow, --state or --before");
  std::optional<std::time_t> cutoff;
  if (args.before) {
    cutoff = parse_before_date(*args.before);
    if (!cutoff) return core::fail(core::ErrorClass::Command, "--before takes a date as YYYY-MM-DD, not " + *args.before);
  }
  ZU_TRY(here, working_directory());
  ZU_TRY(project, core::read_project_file(here));
  std::optional<core::UniqueFd> runs_lock;
  // Locked before the scan, so what the scan finds is what the removal works on. A dry run changes
  // nothing and takes no lock.
  if (args.yes) {
    ZU_TRY(locked, lock_runs_for_verb(project.root));
    runs_lock = std::move(locked);
  }
  const RunScan scan = scan_runs(project, catalog);
  const EntryPaths paths(scan);
  // Arguments and filters are separate ways to select: as soon as one run is given,
  // select_by_filters is not called.
  const bool filter_mode = args.runs.empty();

  Selection selection;
  if (filter_mode) {
    selection = select_by_filters(args, scan, cutoff, paths);
  } else {
    const std::vector<std::string> state = project_state_paths(project, scan);
    std::set<std::string> seen;
    for (const std::string& typed : args.runs) {
      auto target = resolve_target(typed, here, scan, paths, state, project, catalog);
      // Every argument is resolved before anything is removed, so a single bad one ends the
      // command with no folder touched.
      if (!target) {
        if (args.json) {
          core::JsonObject error;
          error.emplace("code", target.error().code);
          error.emplace("message", target.error().message);
          error.emplace("run", target.error().typed);
          core::JsonObject doc;
          doc.emplace("kind", "zu-run-removal-v1");
          doc.emplace("applied", false);
          doc.emplace("error", std::move(error));
          print_json(core::JsonValue(std::move(doc)));
        } else {
          print_error(terminal_text(target.error().message));
        }
        return 2;
      }
      // The same folder may be given twice, for instance by name and by path; it is kept once, or
      // the second removal would find it gone.
      if (seen.insert(core::path_key(target->folder)).second) selection.targets.push_back(std::move(*target));
    }
  }

  // The pick check gets the whole selection, not one run at a time, as removing several runs
  // together can take away copies that removing one would leave.
  std::set<std::size_t> selected;
  for (const Target& t : selection.targets)
    if (t.scanned) selected.insert(*t.scanned);
  const HeldPicks held = runs_held_by_picks(scan.entries, project.root);
  const PickBlocks blocks = picks_blocking_removal(held.holders, held.unreadable, selected, scan.entries);

  std::vector<Result> results;
  for (const Target& target : selection.targets) {
    if (target.scanned) {
      // Targets without a scan index skip this check, as they have no folder that could hold a
      // pick.
      if (auto block = blocks.find(*target.scanned); block != blocks.end() && !block->second.empty()) {
        // A filter passes over such a run and counts it; a run asked for by argument gets an
        // explicit refusal, which also makes the exit code 1.
        if (filter_mode) {
          ++selection.passed["holds_pick"];
          continue;
        }
        // Only the first blocking pick is named. An empty step marks a takes file that could not
        // be read, where a pick has to be assumed.
        const auto& [takes_file, step] = block->second.front();
        results.push_back(refused(
            target, "holds_pick",
            step.empty() ? fmt::format("its takes file {} cannot be read, so it may hold a pick; fix the file or keep the run",
                                       takes_file)
                         : fmt::format("it is the last run holding the pick of {} in {}; pick again or keep it", step,
                                       takes_file)));
        continue;
      }
    }
    results.push_back(args.yes ? remove_target(target, scan, project, catalog) : classify_removal(target, scan));
  }

  std::uint64_t freed = 0, cache = 0;
  bool failed = false;
  for (const Result& r : results) {
    freed += r.freed;
    cache += r.cache;
    failed = failed || r.outcome == "refused" || r.outcome == "partial";
  }
  if (args.json) {
    core::JsonList runs;
    for (const Result& r : results) runs.push_back(result_object(r, scan, here));
    core::JsonObject skipped;
    // Reasons are written under their internal keys; entries passed over are counted here but do
    // not appear under "runs".
    for (const auto& [reason, count] : selection.passed) skipped.emplace(reason, static_cast<std::uint64_t>(count));
    core::JsonObject doc;
    doc.emplace("kind", "zu-run-removal-v1");
    doc.emplace("applied", args.yes);
    doc.emplace("runs", std::move(runs));
    doc.emplace("skipped", std::move(skipped));
    doc.emplace("freed_bytes", freed);
    doc.emplace("cache_bytes", cache);
    print_json(core::JsonValue(std::move(doc)));
    return failed ? 1 : 0;
  }
  std::string out;
  for (const Result& r : results) {
    const std::string label = terminal_text(result_label(r, scan, here));
    // Problems are printed with their message, other outcomes with the run's state. The column of
    // 13 fits the longest outcomes, "would remove" and "would forget", which are 12 wide.
    if ((r.outcome == "refused" || r.outcome == "partial") && r.message) {
      out += fmt::format("{:<13} {}: {}\n", r.outcome, label, *r.message);
    } else {
      std::string outcome = r.outcome;
      // Only the text output replaces the underscore; the JSON keeps would_remove as it is.
      std::replace(outcome.begin(), outcome.end(), '_', ' ');
      const std::string_view state =
          r.target.scanned ? listing_state_word(scan.entries[*r.target.scanned]) : std::string_view("missing");
      out += fmt::format("{:<13} {}  ({})\n", outcome, label, state);
    }
  }
  std::string passed;
  // Walks the table rather than the map, so the reasons come out in the table's order instead of
  // alphabetically.
  for (const auto& [reason, word] : kPassedWords) {
    auto it = selection.passed.find(std::string(reason));
    if (it == selection.passed.end()) continue;
    if (!passed.empty()) passed += ", ";
    passed += fmt::format("{} {}", it->second, word);
  }
  if (!passed.empty())
    out += format_label_row("passed", passed + " (filters select dated runs only; name a run to remove it)") + "\n";
  if (!results.empty()) {
    std::string size = format_size(freed);
    // Bytes of files that also have hard links outside the folder are not freed by the removal, so
    // they are listed apart.
    if (cache != 0)
      size += fmt::format("; {} more stays in the cache, which shares it ({} cache prune)", format_size(cache), program());
    out += format_label_row(args.yes ? "freed" : "frees", size) + "\n";
    if (!args.yes) out += format_label_row("next", "add --yes to remove them") + "\n";
  } else {
    // Printed when no target gave a result; a "passed" row above it may still explain why.
    out += "nothing to remove\n";
  }
  write_stdout(out);
  return failed ? 1 : 0;
}

}  // namespace zu::cli
