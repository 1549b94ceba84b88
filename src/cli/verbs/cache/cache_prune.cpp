#include "cli/verbs/cache/cache_prune.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include <fmt/format.h>

#include "cli/print/invoker.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/cache/store_reachability.hpp"
#include "cli/verbs/runs/runs_remove.hpp"
#include "cli/verbs/verb_support.hpp"
#include "core/money/money.hpp"
#include "core/project/project_file.hpp"
#include "core/util/path_eq.hpp"
#include "runtime/folder/run_index.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/records/job_record.hpp"
#include "runtime/store/store_sweep.hpp"
#include "runtime/store/work_lock.hpp"

namespace zu::cli {

namespace fs = std::filesystem;

namespace {

std::string program() { return std::string(program_name(current_invoker().value_or(Invoker::ZezuvUd))); }

// Whether `path` equals `folder` or lies inside it, whole components compared.
bool lies_in(const fs::path& path, const fs::path& folder) {
  // Only the written components count, since links and ".." are not resolved here: /a/b/c lies in
  // /a/b, and /a/bc does not.
  auto p = path.begin(), f = folder.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// None when the path does not exist or cannot be resolved; the caller then has nothing to compare
// and leaves that folder out of the overlap test.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

std::string local_date(std::chrono::system_clock::time_point when) {
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm local{};
  char buffer[32];
  // strftime returns 0 when the text does not fit and leaves the buffer's contents unspecified, so
  // the buffer is used only after a non-zero result.
  if (::localtime_r(&seconds, &local) == nullptr || std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local) == 0)
    return "an unknown day";
  return buffer;
}

// Busy and Failed each add one refusal under a code of their own, because waiting helps with the
// first and not with the second. Any other outcome adds nothing, and the caller reads an unchanged
// list as success.
void lock_refusal(runtime::CachePruneLock lock, const fs::path& folder, const fs::path& here,
                  std::vector<PruneRefusal>& refusals) {
  using Outcome = runtime::CachePruneLock::Outcome;
  if (lock.outcome == Outcome::Busy)
    refusals.push_back({"cache_in_use", fmt::format("{} is in use by a run, a plan or another command; prune when it ends",
                                                    display_path(folder, here))});
  else if (lock.outcome == Outcome::Failed)
    refusals.push_back({"lock_unsupported", fmt::format("{} cannot be locked ({}), so a run could write it while it is pruned",
                                                        display_path(folder, here), core::os_error_text(lock.error))});
}

// A folder without a plan is the one finding that does not refuse. The switch has no default, so a
// compiler with switch warnings on points out a new FindingKind left out here; without a case it
// would fall through to none and not stop the prune.
std::optional<std::string_view> finding_refusal_code(FindingKind kind) {
  switch (kind) {
    case FindingKind::walk_error:
    case FindingKind::skipped_entry: return "incomplete_walk";
    case FindingKind::foreign_run: return "foreign_run";
    case FindingKind::unreadable_run: return "unreadable_run";
    case FindingKind::no_plan: return std::nullopt;
    case FindingKind::unreadable_entry: return "unreadable_entry";
    case FindingKind::unreachable_run: return "unreachable_run";
  }
  return std::nullopt;
}

// The ids that were both passed to --forget-user and found among the cache's users. Their markers
// are unlinked later, once no refusal is left.
struct UserCheck {
  std::vector<std::string> forgotten;
};

// Every user of the cache other than this project must be named in args.forget_user, or it becomes
// a refusal. This project is recognised by the digest of its root path, the form in which the
// markers are named; names that start with a dot are passed over.
UserCheck check_users(const CachePruneArgs& args, const core::Project& project, const fs::path& cache,
                      const std::string& shown_cache, std::vector<PruneRefusal>& refusals) {
  UserCheck check;
  const std::string own = runtime::store_name_digest(project.root.native());
  auto listed = runtime::list_cache_users(cache);
  if (!listed) {
    refusals.push_back({"shared_cache", "the cache's projects/ cannot be read: " + core::os_error_text(listed.error())});
    return check;
  }
  struct User {
    std::string id;
    std::string description;
  };
  std::vector<User> users;
  constexpr std::string_view kLegacy =
      "projects that used it before ZU recorded its users, or runs of this project outside its runs folder from "
      "before ZU indexed them";
  // The store's first writer records the users from before as the entry "legacy"; it reads as they do.
  for (const runtime::CacheUser& user : *listed)
    if (user.name != own && !user.name.starts_with('.'))
      users.push_back({user.name, user.name == "legacy" ? std::string(kLegacy)
                                                        : "another project, last on " + local_date(user.last_used)});
  struct stat st;
  // Content without a projects entry means that earlier users were not recorded. A made-up
  // "legacy" user stands for them, so the prune is refused until --forget-user legacy is passed.
  if (users.empty() && ::lstat((cache / "projects").c_str(), &st) != 0 && runtime::store_holds_content(cache))
    users.push_back({"legacy", std::string(kLegacy)});
  // Marks are kept by position, so an id given twice is marked in both places and neither copy is
  // reported below as unknown.
  std::vector<bool> used(args.forget_user.size(), false);
  for (const User& user : users) {
    auto it = std::find(args.forget_user.begin(), args.forget_user.end(), user.id);
    if (it != args.forget_user.end()) {
      for (std::size_t i = 0; i < args.forget_user.size(); ++i)
        if (args.forget_user[i] == user.id) used[i] = true;
      check.forgotten.push_back(user.id);
      continue;
    }
    refusals.push_back({"shared_cache", fmt::format("{} is also used by {} (user {}); prune it from no project while another "
                                                    "still uses it, or pass --forget-user {} once it no longer does",
                                                    shown_cache, user.description, user.id, user.id)});
  }
  // An id that matched nobody refuses the prune, so a mistyped one does not go unnoticed.
  for (std::size_t i = 0; i < args.forget_user.size(); ++i)
    if (!used[i])
      refusals.push_back(
          {"shared_cache", fmt::format("--forget-user {} names no other user of this cache", args.forget_user[i])});
  return check;
}

// Only a settled job lets the prune go on. A job in another state may still have a result to
// collect from the provider, and a record that cannot be read may describe such a job, so both
// refuse. A list that cannot be read at all gives a single refusal.
void check_jobs(const fs::path& cache, const fs::path& here, std::vector<PruneRefusal>& refusals) {
  const runtime::Store store(cache);
  auto records = runtime::list_job_records(store);
  if (!records) {
    refusals.push_back({"job_outstanding", records.error().record().message});
    return;
  }
  for (const runtime::ListedJob& listed : *records) {
    if (!listed.record) {
      // Falls back to the bare key when no record path can be formed from it, so the message still
      // names something to look for.
      const std::string file =
          runtime::record_path(runtime::RecordKind::Job, listed.key).value_or(listed.key);
      refusals.push_back(
          {"job_outstanding",
           fmt::format("job {} cannot be read ({}: {}): {} jobs --forget it once you have checked the "
                       "provider",
                       listed.key, display_path(cache / file, here), listed.record.error().detail,
                       program())});
      continue;
    }
    const runtime::JobRecord& record = *listed.record;
    if (record.state == runtime::JobState::Settled) continue;
    refusals.push_back({"job_outstanding",
                        fmt::format("job {} is {}: run the workflow again to collect it, or {} jobs --forget it once you "
                                    "have checked the provider",
                                    record.key, runtime::job_state_text(record.state), program())});
  }
}

// Looks for live holders in two places: the run.lock of each scanned run that still has its
// folder, and the .lock files in each store's work folder.
void probe_in_use(const RunScan& scan, const std::vector<fs::path>& stores, const fs::path& here,
                  std::vector<PruneRefusal>& refusals) {
  auto held = [](const fs::path& lock) {
    // Opened without O_CREAT, so a probe leaves no new lock file behind; a file that cannot be
    // opened counts as not held.
    core::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return false;
    // Tries for the exclusive lock without waiting; EWOULDBLOCK means that another holder has it.
    // A lock won here is given up again when fd closes on return, so the probe keeps nobody out
    // for long.
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  };
  for (const ScannedRun& entry : scan.entries) {
    if (entry.kind == ScanKind::missing) continue;
    if (held(entry.path / "run.lock"))
      refusals.push_back({"cache_in_use", display_path(entry.path, here) + " is running"});
  }
  for (const fs::path& store : stores) {
    const fs::path work = runtime::work_dir(store);
    std::error_code ec;
    fs::directory_iterator it(work, ec), end;
    std::vector<fs::path> locks;
    // increment(ec) reports a read error through ec, where ++ would throw. An error, a missing
    // work folder among them, ends the listing.
    for (; !ec && it != end; it.increment(ec))
      if (it->path().filename().native().ends_with(".lock")) locks.push_back(it->path());
    // Directory order is unspecified; sorting gives the refusals the same order each time.
    std::sort(locks.begin(), locks.end());
    for (const fs::path& lock : locks)
      if (held(lock)) refusals.push_back({"cache_in_use", "an invocation still holds " + display_path(lock, here)});
  }
}

// The JSON answer has the same kind as that of a prune that went through. A reader has to look at
// "refused", since "applied" is also false for a preview without --yes.
void print_refusals(const std::vector<PruneRefusal>& refusals, bool json) {
  if (json) {
    core::JsonList list;
    for (const PruneRefusal& r : refusals) {
      core::JsonObject o;
      o.emplace("code", r.reason);
      o.emplace("message", r.message);
      list.emplace_back(std::move(o));
    }
    core::JsonObject doc;
    doc.emplace("kind", "zu-cache-prune-v1");
    doc.emplace("applied", false);
    doc.emplace("refused", std::move(list));
    print_json(core::JsonValue(std::move(doc)));
    return;
  }
  std::string out;
  for (const PruneRefusal& r : refusals) out += fmt::format("refused: {}: {}\n", r.reason, r.message);
  write_stdout(out);
}

std::string store_line(const StorePrune& s) {
  return fmt::format("{} results, {} calls (paid {}), {} files: {}; keeps {} results, {} calls, {} files",
                     s.results.remove.size(), s.calls.remove.size(), core::format_micros(s.paid_usd), s.files.remove.size(),
                     format_size(s.freed_bytes), s.results.kept, s.calls.kept, s.files.kept);
}

VerbResult cache_prune_verb(const CachePruneArgs& args, const RunCatalog& catalog) {
  ZU_TRY(here, working_directory());
  ZU_TRY(project, core::read_project_file(here));
  const fs::path cache = core::project_cache_dir(project);
  const fs::path stand_in = cache / "stand-in";
  const std::string shown_cache = display_path(cache, here);
  struct stat st;
  // Without a cache folder the locks, the probe and the deletions are skipped even with --yes, but
  // the prunes are still computed and reported.
  const bool cache_exists = ::stat(cache.c_str(), &st) == 0;
  std::vector<PruneRefusal> refusals;

  // Declared outside the block below so that the lock on the runs lasts until the verb returns,
  // past the scan and the deletions.
  std::optional<core::UniqueFd> runs_lock;
  // A preview takes no locks, so it does not have to wait for active runs; what it lists can
  // differ from what a later prune removes.
  if (args.yes && cache_exists) {
    ZU_TRY(locked, lock_runs_for_verb(project.root));
    runs_lock = std::move(locked);
    auto& table = runtime::cache_lock_table();
    lock_refusal(table.lock_cache_for_prune(cache), cache, here, refusals);
    if (refusals.empty()) lock_refusal(table.lock_cache_for_prune(stand_in), stand_in, here, refusals);
  }

  const RunScan scan = scan_runs(project, catalog, RunEvents::summary_only);
  UserCheck users;
  // When a lock was refused the checks below are skipped, and the lock's refusal is the only one
  // printed.
  if (refusals.empty()) {
    bool overlap = false;
    if (auto canonical_cache = canonical_or_none(cache)) {
      std::vector<fs::path> folders;
      if (scan.runs_root) folders.push_back(*scan.runs_root);
      if (auto service = canonical_or_none(project.root / ".zu/service")) folders.push_back(*service);
      folders.push_back(project.root);
      for (const fs::path& folder : folders) {
        const bool is_root = core::path_eq(folder, project.root);
        // For the runs and service folders an overlap in either direction refuses. The project
        // root gets only the first test, because a cache may lie inside the project but the
        // project may not lie inside its cache. With root /p and runs in /p/runs, a cache at
        // /p/cache passes, while one at /p/runs/cache or /p/.zu/service/cache is refused.
        if (lies_in(folder, *canonical_cache) || (!is_root && lies_in(*canonical_cache, folder))) {
          refusals.push_back({"overlap", fmt::format("{} overlaps the project's runs or its .zu/service; give ve.veve a "
                                                     "cache of its own",
                                                     shown_cache)});
          overlap = true;
          break;
        }
      }
    }
    if (!overlap) {
      users = check_users(args, project, cache, shown_cache, refusals);
      check_jobs(cache, here, refusals);
      // Findings without a code, those for folders that hold no plan, are passed over here.
      for (const ScanFinding& finding : scan.findings)
        if (auto code = finding_refusal_code(finding.kind))
          refusals.push_back({std::string(*code), display_path(finding.path, here) + ": " + finding.message});
      for (const ScannedRun& entry : scan.entries) {
        const std::string run = display_path(entry.path, here);
        // What a vanished run named can no longer be read, so its content cannot be told from
        // unused content. The message gives the command that drops the run from the list and so
        // clears the refusal.
        if (entry.kind == ScanKind::missing) {
          refusals.push_back({"missing_run", fmt::format("{} is gone; if it is, forget it with {} runs remove {}", run,
                                                         program(), run)});
        } else if (entry.kind == ScanKind::run && entry.summary && !entry.summary->stand_in &&
                   entry.summary->legacy_interrupted) {
          // Calls that such a run paid for may be named nowhere, so the prune could not tell that
          // they are still wanted. Runs marked stand_in are exempt.
          refusals.push_back({"legacy_interrupted_run",
                              fmt::format("{} was interrupted by an engine that did not name its calls before paying; "
                                          "run it again to finish it, or remove it",
                                          run)});
        }
      }
    }
  }
  // Probed last and only for a real prune, so a held lock is reported only when no other check has
  // refused.
  if (args.yes && refusals.empty() && cache_exists) probe_in_use(scan, {cache, stand_in}, here, refusals);
  if (!refusals.empty()) {
    print_refusals(refusals, args.json);
    return 1;
  }

  std::vector<StorePrune> stores;
  for (const auto& [name, folder, mark] : {std::tuple{"main", cache, false}, std::tuple{"stand-in", stand_in, true}}) {
    auto prune = compute_store_prune(name, folder, mark, scan, here);
    if (!prune) {
      refusals.push_back(std::move(prune.error()));
    } else {
      stores.push_back(std::move(*prune));
    }
  }
  if (!refusals.empty()) {
    print_refusals(refusals, args.json);
    return 1;
  }

  std::vector<std::string> errors;
  if (args.yes && cache_exists) {
    // A made-up "legacy" user has no marker, and unlink then simply fails without effect.
    for (const std::string& id : users.forgotten) ::unlink((cache / "projects" / id).c_str());
    std::error_code ec;
    // Writing this project's own marker also makes sure that projects/ exists, so the next prune
    // does not take the cache for one with unrecorded users.
    fs::create_directories(cache / "projects", ec);
    if (!ec) (void)runtime::write_user_marker(cache / "projects", project.root.native());
    // An error in one store does not keep the other from being pruned. The texts are gathered for
    // the report, and a single one turns the result into 1.
    for (const StorePrune& store : stores)
      for (std::string& error : apply_store_prune(store)) errors.push_back(std::move(error));
  }

  std::size_t runs_seen = 0;
  for (const ScannedRun& entry : scan.entries) runs_seen += entry.kind == ScanKind::run ? 1 : 0;
  if (args.json) {
    core::JsonObject doc;
    doc.emplace("kind", "zu-cache-prune-v1");
    doc.emplace("applied", args.yes);
    // Present though empty, so a reader can test the same member in both forms of the answer.
    doc.emplace("refused", core::JsonList{});
    doc.emplace("runs_seen", static_cast<std::uint64_t>(runs_seen));
    core::JsonList forgotten;
    for (const std::string& id : users.forgotten) forgotten.emplace_back(id);
    doc.emplace("forgotten_users", std::move(forgotten));
    core::JsonList store_list;
    for (const StorePrune& store : stores) store_list.push_back(store_prune_to_json(store));
    doc.emplace("stores", std::move(store_list));
    core::JsonList error_list;
    for (const std::string& error : errors) error_list.emplace_back(error);
    doc.emplace("errors", std::move(error_list));
    print_json(core::JsonValue(std::move(doc)));
    return errors.empty() ? 0 : 1;
  }
  std::string out;
  auto row = [&](std::string_view label, std::string_view text) { out += format_label_row(label, text) + "\n"; };
  row("cache", shown_cache);
  row("runs", fmt::format("{} runs name what stays", runs_seen));
  // Preview and real prune show the same computed figures; only the label differs, and removals
  // that failed follow in rows of their own.
  row(args.yes ? "removed" : "removes", store_line(stores[0]));
  row("stand-in", store_line(stores[1]));
  for (const std::string& id : users.forgotten) row("forgot", fmt::format("user {} of this cache", id));
  for (const std::string& error : errors) row("failed", error);
  if (!args.yes)
    row("next", "add --yes to prune; a run that needs a removed result makes it again, and pays again for a removed call");
  write_stdout(out);
  return errors.empty() ? 0 : 1;
}

}  // namespace

VerbResult cache_verb(CacheArgs args, const RunCatalog& catalog) {
  // Prune is the one subcommand handled; std::get throws if args.sub holds another alternative, so
  // a new subcommand needs a branch here.
  return cache_prune_verb(std::get<CachePruneArgs>(args.sub), catalog);
}

}  // namespace zu::cli
