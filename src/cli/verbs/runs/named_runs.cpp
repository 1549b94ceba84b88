/*
 * Places, creates, resumes and finds run folders below a runs folder. The location of a named run
 * is computed from workflow id, workflow file and name, so creating and resuming go straight to it
 * without a search. Lookup by id has no workflow file to compute from, so it walks the tree and
 * reads the identity of the folders it meets. That identity comes from plan.json and the first
 * run_started event, and both resuming and lookup decide by it rather than by folder names.
 */
#include "cli/verbs/runs/named_runs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/print/invoker.hpp"
#include "cli/verbs/run_names.hpp"
#include "cli/verbs/runs_scan.hpp"
#include "core/json/json.hpp"
#include "core/util/read_to_end.hpp"
#include "runtime/events/event_readers.hpp"
#include "runtime/folder/run_files.hpp"

namespace zu::cli {

namespace fs = std::filesystem;

namespace {

// 67,108,864 bytes. A folder with a larger log gets no identity, so it can be neither resumed nor
// found by lookup.
constexpr std::size_t kMaxEventsBytes = 64 * 1024 * 1024;
// Counted over the whole walk, not per folder, and files count as well as folders. The error text
// in lookup_run_by_target spells the number out, so change both together.
constexpr std::size_t kMaxLookupEntries = 2048;
// The runs folder is depth 0 and a named run lies at depth 3. Folders down to depth 3 are listed,
// so a run is still recognized at depth 4 but nothing below that is reached.
constexpr int kMaxListDepth = 3;

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// The events up to and including the first `run_started`; false when the log cannot be used at all.
bool first_run_started(const fs::path& folder, std::vector<core::JsonValue>& out) {
  const fs::path path = folder / "events.jsonl";
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A missing log counts as an empty one, so a run with a plan but no events yet keeps its
  // identity. Other errors, such as ELOOP for a link put in place after the lstat, make the log
  // unusable.
  if (fd < 0) return errno == ENOENT;
  struct stat opened;
  std::optional<std::string> text;
  if (::fstat(fd, &opened) == 0 && static_cast<std::uint64_t>(opened.st_size) <= kMaxEventsBytes) {
    // The size is checked again on the bytes read, because a log may grow after the fstat.
    if (auto bytes = core::read_to_end(fd, kMaxEventsBytes); bytes && bytes->size() <= kMaxEventsBytes)
      text = std::move(*bytes);
  }
  ::close(fd);
  if (!text) return false;
  std::size_t start = 0;
  // Only text closed by a newline is parsed, so a last line still being written is ignored.
  for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    auto record = core::parse_json(std::string_view(*text).substr(start, end - start));
    // A line that does not parse ends the search without an event, yet the log still counts as
    // usable.
    if (!record) return true;
    const core::JsonValue* event = record->find("event");
    if (event && event->is_text() && event->as_text() == "run_started") {
      // Only the run_started record is handed over; the records before it are dropped, so the
      // caller gets one record or none.
      out.push_back(std::move(*record));
      return true;
    }
  }
  return true;
}

bool path_less(const fs::path& a, const fs::path& b) {
  // Compares component by component, not as one text: "a/b" sorts before "a-b" because "a" is less
  // than "a-b", although "-" comes before "/" in byte order.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// RUNS/<sanitized id>/named-<sha256 of the workflow file>
fs::path named_runs_folder(const fs::path& runs, std::string_view workflow_id, std::string_view workflow_file) {
  // The digest keeps runs of equal workflow ids apart when their workflow_file texts differ.
  return runs / runtime::sanitize_name(workflow_id) / ("named-" + core::sha256_hex(workflow_file));
}

}  // namespace

fs::path named_run_folder(const fs::path& runs, std::string_view workflow_id, std::string_view workflow_file,
                          std::string_view name) {
  // The digest of the name keeps "Run" and "run" in separate folders even on a filesystem that
  // ignores case.
  return named_runs_folder(runs, workflow_id, workflow_file) / (std::string(name) + "-" + core::sha256_hex(name));
}

core::Result<void> ensure_real_folder(const fs::path& path) {
  // Another process may create the folder between the lstat and the mkdir. EEXIST therefore leads
  // round again, and the lstat decides whether a real folder or something else now stands there.
  for (;;) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return core::fail(core::ErrorClass::Command, "named run folders cannot traverse symbolic links or non-directories");
    }
    if (errno != ENOENT) return std::unexpected(core::io_error_with_path("named run folders", errno_code(errno)));
    // Ends the recursion at "/" and at a single relative component such as "runs", which has no
    // parent to make.
    if (path.has_relative_path() && path.has_parent_path() && path.parent_path() != path) {
      ZU_TRY_VOID(ensure_real_folder(path.parent_path()));
    }
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    if (errno != EEXIST) return std::unexpected(core::io_error_with_path("named run folders", errno_code(errno)));
  }
}

core::Result<fs::path> create_named_run(const fs::path& runs, std::string_view workflow_id, std::string_view workflow_file,
                                        std::string_view name) {
  ZU_TRY_VOID(validate_run_name(name));
  const fs::path source = named_runs_folder(runs, workflow_id, workflow_file);
  // Called for each level in turn, since for a path that already exists ensure_real_folder looks
  // at the last component only and would not notice a link higher up.
  ZU_TRY_VOID(ensure_real_folder(runs));
  ZU_TRY_VOID(ensure_real_folder(source.parent_path()));
  ZU_TRY_VOID(ensure_real_folder(source));
  const fs::path folder = named_run_folder(runs, workflow_id, workflow_file, name);
  // The mkdir is the claim: when two processes ask for the same name, one succeeds and the other
  // gets EEXIST.
  if (::mkdir(folder.c_str(), 0777) == 0) return folder;
  // Saved at once, because the stat below may overwrite errno.
  const int e = errno;
  if (e == EEXIST) {
    struct stat st;
    // The folder exists before its plan does, so plan.json tells a run from a bare claim.
    if (::stat((folder / "plan.json").c_str(), &st) == 0) {
      return core::fail(core::ErrorClass::Command,
                        fmt::format("run {}/{} already exists; use --resume {} or choose a new name", workflow_id, name, name));
    }
    return core::fail(core::ErrorClass::Command,
                      fmt::format("run {0}/{1} was claimed but holds no run; remove the claim with {2} runs remove "
                                  "{0}/{1}, or choose a new name",
                                  workflow_id, name, program_name(current_invoker().value_or(Invoker::ZezuvUd))));
  }
  return std::unexpected(core::io_error_with_path(fmt::format("run {}/{}", workflow_id, name), errno_code(e)));
}

core::Result<fs::path> resume_named_run(const fs::path& runs, std::string_view workflow_id, std::string_view workflow_file,
                                        std::string_view name) {
  ZU_TRY_VOID(validate_run_name(name));
  const fs::path source = named_runs_folder(runs, workflow_id, workflow_file);
  const fs::path folder = named_run_folder(runs, workflow_id, workflow_file, name);
  const auto refuse = [&] {
    return core::fail(core::ErrorClass::Command,
                      fmt::format("no named run {}/{}; create it with --name {}", workflow_id, name, name));
  };
  // Every level is checked with lstat, so a link at any of the four is refused, and nothing is
  // created on the way.
  for (const fs::path& level : {runs, source.parent_path(), source, folder}) {
    struct stat st;
    if (::lstat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse();
  }
  auto identity = read_run_identity(folder);
  // The location alone is not enough: the plan must carry the same id and file, and the
  // run_started event the same name. A run without a recorded name is refused here.
  if (!identity || identity->workflow_id != workflow_id || identity->workflow_file != workflow_file ||
      identity->name != std::optional<std::string>(std::string(name))) {
    return refuse();
  }
  return folder;
}

std::optional<RunIdentity> read_run_identity(const fs::path& folder) {
  PlanCheck plan = check_plan_json(folder);
  if (plan.kind != PlanCheck::Kind::plan || !plan.document) return std::nullopt;
  const core::JsonValue* workflow = plan.document->find("workflow");
  RunIdentity identity;
  identity.folder = folder;
  // Relies on Kind::plan meaning that workflow.id is present as text; the file is optional and is
  // checked.
  identity.workflow_id = workflow->find("id")->as_text();
  if (const core::JsonValue* file = workflow->find("file"); file && file->is_text()) identity.workflow_file = file->as_text();
  std::vector<core::JsonValue> events;
  if (!first_run_started(folder, events)) return std::nullopt;
  runtime::RunStartedInfo info = runtime::run_started_info(events, plan.modified);
  identity.created_at = std::move(info.created_at);
  identity.name = std::move(info.name);
  return identity;
}

std::expected<std::optional<fs::path>, RunLookupError> lookup_run_by_target(
    const fs::path& runs, std::string_view workflow_id, const std::optional<std::string>& name,
    const std::optional<LookupDeadline>& deadline) {
  const auto failure = [](RunLookupFailure kind, std::string message) {
    return std::unexpected(RunLookupError{kind, core::ErrorRecord{std::move(message), core::ErrorClass::Command}});
  };
  // An explicit stack of folders with their depth; the last one pushed is visited first, so the
  // order of found means nothing.
  std::vector<std::pair<fs::path, int>> stack{{runs, 0}};
  std::vector<RunIdentity> found;
  std::size_t listed = 0;
  while (!stack.empty()) {
    auto [path, depth] = std::move(stack.back());
    stack.pop_back();
    // Tested once per folder taken from the stack, not during the listing of one.
    if (deadline && deadline->expired()) {
      return failure(RunLookupFailure::DeadlineExpired, "the control wait deadline expired during run discovery");
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto identity = read_run_identity(path)) {
      if (identity->workflow_id == workflow_id) found.push_back(std::move(*identity));
      // A run folder is never descended into, whatever its workflow, so a run nested inside
      // another is not found here.
      continue;
    }
    if (depth > kMaxListDepth) continue;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      if (++listed > kMaxLookupEntries) {
        ::closedir(dir);
        return failure(RunLookupFailure::TooManyEntries, "run lookup exceeds 2048 entries; inspect an explicit run folder");
      }
      fs::path child = path / entry_name;
      // Links have their own entry type and the fallback uses lstat, so a link to a folder is not
      // followed.
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat cst;
        is_dir = ::lstat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode);
      }
      if (is_dir) stack.emplace_back(std::move(child), depth + 1);
    }
    ::closedir(dir);
  }
  // Runs before the name is looked at, so two sources for one id fail the lookup even if just one
  // of them has a run of that name.
  for (const auto& identity : found) {
    if (identity.workflow_file != found.front().workflow_file) {
      return failure(RunLookupFailure::MultipleSources,
                     fmt::format("workflow {} has runs from multiple sources; inspect an explicit run folder", workflow_id));
    }
  }
  if (name) {
    const RunIdentity* match = nullptr;
    for (const auto& identity : found) {
      if (identity.name != name) continue;
      if (match != nullptr) {
        return failure(RunLookupFailure::AmbiguousName,
                       fmt::format("named run {}/{} is ambiguous; inspect an explicit run folder", workflow_id, *name));
      }
      // Points into found, which must not change from here on.
      match = &identity;
    }
    if (match == nullptr) return std::optional<fs::path>();
    return std::optional<fs::path>(match->folder);
  }
  // The timestamps compare as text; on equal ones the greater path wins, which keeps the answer
  // independent of listing order.
  const auto newest = std::max_element(found.begin(), found.end(), [](const RunIdentity& a, const RunIdentity& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return path_less(a.folder, b.folder);
  });
  if (newest == found.end()) return std::optional<fs::path>();
  return std::optional<fs::path>(newest->folder);
}

core::Result<std::optional<fs::path>> find_run_by_target(const fs::path& runs, std::string_view workflow_id,
                                                         const std::optional<std::string>& name,
                                                         const std::optional<LookupDeadline>& deadline) {
  auto found = lookup_run_by_target(runs, workflow_id, name, deadline);
  if (!found) return std::unexpected(std::move(found.error().record));
  return std::move(*found);
}

}  // namespace zu::cli
