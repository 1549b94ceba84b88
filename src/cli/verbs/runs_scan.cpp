#include "cli/verbs/runs_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cli/verbs/run_names.hpp"
#include "core/json/json.hpp"
#include "core/json/json_members.hpp"
#include "core/json/utf8.hpp"
#include "core/util/folder_entries.hpp"
#include "core/util/path_eq.hpp"
#include "runtime/events/event_readers.hpp"
#include "runtime/folder/run_files.hpp"
#include "runtime/folder/run_folder.hpp"
#include "runtime/folder/run_index.hpp"
#include "runtime/observation/plan_file.hpp"
#include "runtime/store/atomic_file.hpp"

namespace zu::cli {

namespace {
RunPlace recognize_run_place(const std::vector<std::string>& names, const RunSummary* summary);

bool is_removing_name(std::string_view name);
}  // namespace

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotUtf8 = "it is not UTF-8 text";

std::string os_text(int e) { return core::os_error_text({e, std::system_category()}); }

runtime::WallTime modified_time(const struct stat& st) {
  using namespace std::chrono;
  auto since = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
  return runtime::WallTime(floor<milliseconds>(since));
}

class NoCatalog final : public RunCatalog {
 public:
  runtime::IoResult<CatalogListing> list_catalog_entries(const fs::path&) const override { return CatalogListing{}; }
  runtime::IoResult<std::size_t> remove_catalog_entries(const fs::path&, const fs::path&,
                                                        const std::optional<std::string>&) const override {
    return 0;
  }
  runtime::IoResult<std::string> unregister_run_folder(const fs::path&) const override {
    return std::unexpected(runtime::IoError::other("this build has no catalog"));
  }
};

bool is_plan_document(const core::JsonValue& doc) {
  const core::JsonValue* kind = doc.find("kind");
  const core::JsonValue* workflow = doc.find("workflow");
  const core::JsonValue* id = workflow ? workflow->find("id") : nullptr;
  return kind && kind->is_text() && kind->as_text() == "zu-graph-v1" && id && id->is_text();
}

std::string member_text(const core::JsonValue* object, std::string_view name) {
  const core::JsonValue* v = object ? object->find(name) : nullptr;
  return v && v->is_text() ? v->as_text() : std::string();
}

bool member_true(const core::JsonValue& record, std::string_view name) {
  const core::JsonValue* v = record.find(name);
  return v && v->is_bool() && v->as_bool();
}

std::optional<core::JsonValue> number_member(const core::JsonValue& record, std::string_view name) {
  const core::JsonValue* v = record.find(name);
  if (v && v->is_number()) return *v;
  return std::nullopt;
}

// A file named below an open folder, or a whole path with AT_FDCWD: a run folder is opened once and
// its files are looked up through it, not walked to from the root each time.
struct FileAt {
  int folder;
  const char* name;
};

// A file opened for reading when it is a regular file, with its status; links are not followed and a
// pipe is not waited on. The error is errno, or 0 for something that is not a regular file.
std::expected<core::UniqueFd, int> open_regular(FileAt file, struct stat& st) {
  int fd;
  do {
    fd = ::openat(file.folder, file.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    // A link, a socket or a device refuses in its own way: its type tells.
    if (e != ENOENT && ::fstatat(file.folder, file.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(0);
    return std::unexpected(e);
  }
  core::UniqueFd owned(fd);
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(0);
  return owned;  // a regular file reads the same without O_NONBLOCK
}

// The members of a record that the summary and the interruption check read, and the events they fold:
// a record of any other event changes neither.
constexpr std::string_view kSummaryMembers[] = {"event",      "name",    "created_at",  "stand_in", "ok",
                                                "incomplete", "stopped", "charged_usd", "call"};
constexpr std::string_view kFoldedEvents[] = {"run_started", "run_cancelled", "run_finished", "budget_reserved"};

// The summary from a plan already read: the events are read here, one record at a time, and kept only
// when asked for.
std::expected<RunSummary, std::string> summarize_with_plan(FileAt events, const core::JsonValue& plan,
                                                           runtime::WallTime fallback,
                                                           RunEvents events_wanted) {
  struct stat st;
  auto opened = open_regular(events, st);
  if (!opened && opened.error() == 0) return std::unexpected("events.jsonl is not a regular file");
  if (!opened && opened.error() != ENOENT) return std::unexpected("events.jsonl: " + os_text(opened.error()));

  RunSummary summary;
  const core::JsonValue* workflow = plan.find("workflow");
  summary.workflow_id = member_text(workflow, "id");
  summary.workflow_file = member_text(workflow, "file");
  summary.stand_in = runtime::plan_stand_in(plan);
  summary.state = "planned";
  bool started_seen = false;
  LegacyInterruptFold interrupt;
  const bool keep = events_wanted == RunEvents::kept;
  auto take = [&](core::JsonValue&& record) {
    interrupt.add(record);
    const core::JsonValue* event = record.find("event");
    if (event && event->is_text()) {
      const std::string& kind = event->as_text();
      if (kind == "run_started") {
        if (!started_seen) {
          // The first start names the run and dates it.
          started_seen = true;
          runtime::RunStartedInfo started = runtime::run_started_info_of(record, fallback);
          summary.name = std::move(started.name);
          summary.created_at = std::move(started.created_at);
        }
        summary.state = "unfinished";
        summary.stopped.reset();
        summary.charged_usd.reset();
        if (member_true(record, "stand_in")) summary.stand_in = true;
      } else if (kind == "run_cancelled") {
        summary.state = "cancelled";
        summary.stopped.reset();
        summary.charged_usd = number_member(record, "charged_usd");
      } else if (kind == "run_finished") {
        summary.state = member_true(record, "ok")           ? "succeeded"
                        : member_true(record, "incomplete") ? "incomplete"
                                                            : "failed";
        const core::JsonValue* stopped = record.find("stopped");
        summary.stopped =
            stopped && stopped->is_text() ? std::optional<std::string>(stopped->as_text()) : std::nullopt;
        summary.charged_usd = number_member(record, "charged_usd");
      }
    }
    if (keep) summary.events.push_back(std::move(record));
  };
  if (opened) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::size_t refused_line = 0;
    auto read = keep ? runtime::read_events_each(opened->get(), size, std::nullopt, {}, take, refused_line)
                     : runtime::read_events_each(opened->get(), size, kSummaryMembers, kFoldedEvents, take, refused_line);
    if (!read) return std::unexpected("events.jsonl: " + core::os_error_text(read.error()));
    // The records before a damaged line are not the run's whole story: its state is not known.
    if (refused_line) return std::unexpected("events.jsonl: line " + std::to_string(refused_line) + " is not an event");
  }
  if (!started_seen) summary.created_at = runtime::run_started_info({}, fallback).created_at;
  summary.legacy_interrupted = interrupt.interrupted();
  if (const core::JsonValue* takes = plan.find("takes_file"); takes && takes->is_text() &&
                                                              is_plain_relative_path(takes->as_text()))
    summary.takes_file = takes->as_text();
  return summary;
}

// The members of a plan that the check and the summary read.
constexpr std::string_view kPlanMembers[] = {"kind", "workflow", "stand_in", "takes_file"};

// `check_plan_json` of the plan file given; with `kept`, only those members of the document built (the
// whole text checked all the same).
PlanCheck check_plan_at(FileAt plan, std::optional<std::span<const std::string_view>> kept) {
  PlanCheck check;
  auto problem = [&](std::string message) {
    check.kind = PlanCheck::Kind::problem;
    check.message = std::move(message);
    return check;
  };
  struct stat st;
  auto opened = open_regular(plan, st);
  if (!opened) {
    if (opened.error() == ENOENT) return check;
    if (opened.error() == 0) return problem("plan.json is not a regular file");
    return problem("plan.json: " + os_text(opened.error()));
  }
  auto read = runtime::read_plan_bytes(opened->get());
  if (!read) {
    if (read.error() == core::larger_than_text(runtime::kMaxPlanBytes)) return problem("plan.json is too large");
    return problem("plan.json: " + read.error());
  }
  std::string bytes = std::move(*read);
  if (!core::is_utf8(bytes)) return problem("plan.json: " + std::string(kNotUtf8));
  auto parsed = kept ? core::parse_json_members(bytes, *kept) : core::parse_json(bytes);
  if (!parsed || !is_plan_document(*parsed)) {
    check.kind = PlanCheck::Kind::not_plan;
    return check;
  }
  check.kind = PlanCheck::Kind::plan;
  check.document = std::move(*parsed);
  check.modified = modified_time(st);
  return check;
}

// The entry's own type, links not followed; none when it cannot be read.
std::optional<mode_t> entry_type(int dir_fd, const dirent64& entry) {
  switch (entry.d_type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_UNKNOWN: break;
    default: return S_IFIFO;  // something else: a device, a socket, a pipe
  }
  struct stat st;
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st.st_mode & S_IFMT;
}

// File systems whose folders count their sub-folders in their link count and whose listings give every
// entry's type: ext2/3/4, XFS and tmpfs. (Btrfs, overlays and network file systems do not, or not always.)
bool counts_subfolders(const struct statfs& info) {
  constexpr long kExt = 0xEF53, kXfs = 0x58465342, kTmpfs = 0x01021994;
  const auto type = static_cast<long>(info.f_type);
  return type == kExt || type == kXfs || type == kTmpfs;
}

// The text of `folder / name`, written without taking the folder's path apart.
std::string below(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// A folder met in the walk, and its parent folder while that is open: it is opened through its parent
// by name rather than walked to from the root again.
struct Pending {
  std::string folder;  // its path's text: made a path only where an entry or a finding keeps it
  std::vector<std::string> names;
  std::shared_ptr<const core::UniqueFd> parent;
};
using SharedFd = std::shared_ptr<const core::UniqueFd>;

class Scanner {
 public:
  Scanner(RunScan& scan, RunEvents events) : scan_(scan), events_(events) {}

  void walk(const fs::path& runs_root) {
    struct statfs fs_info;
    struct stat root;
    if (::statfs(runs_root.c_str(), &fs_info) == 0 && counts_subfolders(fs_info) && ::stat(runs_root.c_str(), &root) == 0)
      counted_device_ = root.st_dev;
    stack_.push_back({runs_root.native(), {}});
    while (!stack_.empty()) {
      Pending next = std::move(stack_.back());
      stack_.pop_back();
      visit(next);
    }
  }

 private:
  void finding(fs::path path, std::string message, FindingKind kind) {
    scan_.findings.push_back({std::move(path), std::move(message), kind});
  }

  void visit(Pending& p) {
    if (p.names.empty()) return list(p, false);
    if (is_removing_name(p.names.back())) {
      ScannedRun entry;
      entry.kind = ScanKind::removing;
      entry.path = p.folder;
      if (p.names.size() > 1) entry.workflow = p.names.front();
      entry.place = p.names.size() == 2 ? RunPlaceKind::dated : RunPlaceKind::other;
      scan_.entries.push_back(std::move(entry));
      return;
    }
    // Its files are named from its parent, which is open: a short walk, and the folder itself is opened
    // only when it is listed.
    const int base = p.parent ? p.parent->get() : AT_FDCWD;
    const std::string& name = p.parent ? p.names.back() : p.folder;
    const std::string plan_name = name + "/plan.json", log_name = name + "/events.jsonl";
    PlanCheck check = check_plan_at({base, plan_name.c_str()}, kPlanMembers);
    switch (check.kind) {
      case PlanCheck::Kind::absent: {
        RunPlace place = recognize_run_place(p.names, nullptr);
        if (place.place == RunPlaceKind::other) return list(p, false);
        if (holds_only_scaffolding(p.folder)) {
          scan_.entries.push_back({ScanKind::claimed, std::nullopt, p.folder, place.workflow, place.name, place.place});
          return;
        }
        finding(p.folder, "it holds files but no plan.json", FindingKind::no_plan);
        return list(p, false);
      }
      case PlanCheck::Kind::plan: {
        auto summary = summarize_with_plan({base, log_name.c_str()}, *check.document, check.modified, events_);
        if (!summary) {
          finding(p.folder, std::move(summary.error()), FindingKind::unreadable_run);
          if (!without_subfolders(base, name)) list(p, true);
          return;
        }
        if (!without_subfolders(base, name)) list(p, true);
        // Added after the listing, so that the folder's path moves into it: the entries are sorted later.
        RunPlace place = recognize_run_place(p.names, &*summary);
        scan_.entries.push_back(
            {ScanKind::run, std::move(*summary), std::move(p.folder), std::move(place.workflow), std::move(place.name), place.place});
        return;
      }
      case PlanCheck::Kind::not_plan: return finding(p.folder, "plan.json is not an ZU plan", FindingKind::foreign_run);
      case PlanCheck::Kind::problem: return finding(p.folder, std::move(check.message), FindingKind::unreadable_run);
    }
  }

  // Whether a run folder is known to hold no folder, so that listing it would add nothing: inside a run
  // folder only sub-folders are looked at. A folder's link count is two plus its sub-folders on the file
  // systems `counts_subfolders` names; a mount below the runs folder is not trusted.
  bool without_subfolders(int base, const std::string& name) const {
    if (!counted_device_) return false;
    struct stat st;
    return ::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_dev == *counted_device_ && st.st_nlink == 2;
  }

  // The folder opened for listing (not open when errno says why); below the runs folder a link is not
  // followed.
  static SharedFd open_folder(const Pending& p) {
    int fd;
    do {
      fd = p.parent ? ::openat(p.parent->get(), p.names.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)
                    : ::open(p.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (p.names.empty() ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    const int failure = errno;
    SharedFd opened = std::make_shared<const core::UniqueFd>(fd);
    errno = failure;
    return opened;
  }

  // Pushes the sub-folders; inside a run folder its own sub-folders and odd entries are passed over.
  void list(const Pending& p, bool run_folder) {
    const SharedFd opened = open_folder(p);
    if (!*opened) return finding(p.folder, os_text(errno), FindingKind::walk_error);
    const int fd = opened->get();
    const std::error_code failed = core::for_each_folder_entry(fd, [&](const dirent64& entry) {
      std::string_view name = entry.d_name;
      if (!core::is_utf8(name)) {
        if (!run_folder) finding(below(p.folder, name), "not a UTF-8 name", FindingKind::skipped_entry);
        return;
      }
      if (run_folder && (name == "outputs" || name == "files" || name == "views")) return;
      std::optional<mode_t> type = entry_type(fd, entry);
      if (!type) return finding(below(p.folder, name), os_text(errno), FindingKind::walk_error);
      if (*type == S_IFDIR) {
        std::vector<std::string> names = p.names;
        names.emplace_back(name);
        stack_.push_back({below(p.folder, name), std::move(names), opened});
      } else if (*type != S_IFREG && !run_folder) {
        finding(below(p.folder, name), *type == S_IFLNK ? "a symbolic link" : "not a regular file or folder",
                FindingKind::skipped_entry);
      }
    });
    // A folder removed while it is read ends its listing, as a directory stream ends it.
    if (failed && failed.value() != ENOENT) finding(p.folder, os_text(failed.value()), FindingKind::walk_error);
  }

  RunScan& scan_;
  RunEvents events_;
  std::vector<Pending> stack_;
  std::optional<dev_t> counted_device_;  // the runs folder's device, when its link counts can be trusted
};

// A folder named by the index or the catalog, outside the runs folder: classified, never listed.
void scan_outside(RunScan& scan, const fs::path& folder, RunEvents events) {
  auto add = [&](ScanKind kind, std::optional<RunSummary> summary = std::nullopt) {
    scan.entries.push_back({kind, std::move(summary), folder, std::nullopt, std::nullopt, RunPlaceKind::outside});
  };
  auto finding = [&](std::string message, FindingKind kind) { scan.findings.push_back({folder, std::move(message), kind}); };
  struct stat st;
  std::string last = folder.filename().string();
  if (last.empty()) last = folder.parent_path().filename().string();
  if (is_removing_name(last) && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return add(ScanKind::removing);
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return add(ScanKind::missing);
    return finding(os_text(errno), FindingKind::unreachable_run);
  }
  if (!S_ISDIR(st.st_mode)) return finding("not a folder", FindingKind::unreachable_run);
  const fs::path plan = runtime::plan_path(folder);
  PlanCheck check = check_plan_at({AT_FDCWD, plan.c_str()}, kPlanMembers);
  switch (check.kind) {
    case PlanCheck::Kind::absent:
      if (holds_only_scaffolding(folder)) return add(ScanKind::claimed);
      return finding("it holds files but no plan.json", FindingKind::no_plan);
    case PlanCheck::Kind::plan: {
      const fs::path log = runtime::events_path(folder);
      auto summary = summarize_with_plan({AT_FDCWD, log.c_str()}, *check.document, check.modified, events);
      if (!summary) return finding(std::move(summary.error()), FindingKind::unreadable_run);
      return add(ScanKind::run, std::move(*summary));
    }
    case PlanCheck::Kind::not_plan: return finding("plan.json is not an ZU plan", FindingKind::foreign_run);
    case PlanCheck::Kind::problem: return finding(std::move(check.message), FindingKind::unreadable_run);
  }
}

bool dated_tail(std::string_view s) {
  if (s.empty() || s[0] == '0') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view scan_kind_name(ScanKind kind) {
  static constexpr std::string_view kNames[] = {"run", "claimed", "removing", "missing"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view run_place_name(RunPlaceKind place) {
  static constexpr std::string_view kNames[] = {"dated", "named", "other", "outside"};
  return kNames[static_cast<std::size_t>(place)];
}

std::string_view finding_kind_name(FindingKind kind) {
  static constexpr std::string_view kNames[] = {"walk_error",     "skipped_entry",    "foreign_run",    "unreadable_run",
                                                "no_plan",        "unreadable_entry", "unreachable_run"};
  return kNames[static_cast<std::size_t>(kind)];
}

void LegacyInterruptFold::add(const core::JsonValue& record) {
  const core::JsonValue* event = record.find("event");
  if (!event || !event->is_text()) return;
  const std::string& kind = event->as_text();
  if (kind == "run_started") {
    if (open_ && unnamed_) interrupted_ = true;
    open_ = true;
    unnamed_ = false;
  } else if (kind == "run_finished") {
    if (member_true(record, "ok")) interrupted_ = false;
    open_ = unnamed_ = false;
  } else if (kind == "run_cancelled") {
    open_ = unnamed_ = false;
  } else if (kind == "budget_reserved" && !record.find("call")) {
    unnamed_ = true;
  }
}

bool legacy_interrupted(const std::vector<core::JsonValue>& events) {
  LegacyInterruptFold fold;
  for (const core::JsonValue& event : events) fold.add(event);
  return fold.interrupted();
}

const RunCatalog& no_catalog() {
  static const NoCatalog none;
  return none;
}

namespace {
// ".removing-" and 16 characters of 0-9a-f.
bool is_removing_name(std::string_view name) {
  if (name.size() != 26 || !name.starts_with(".removing-")) return false;
  return core::is_lower_hex(name.substr(10));
}

// Four digits, "-", two, "-", two, "-", then digits not beginning with 0.
bool is_dated_run_name(std::string_view name) {
  return name.size() >= 12 && digits(name.substr(0, 4)) && name[4] == '-' && digits(name.substr(5, 2)) &&
         name[7] == '-' && digits(name.substr(8, 2)) && name[10] == '-' && dated_tail(name.substr(11));
}
}  // namespace

PlanCheck check_plan_json(const fs::path& folder) {
  const fs::path path = runtime::plan_path(folder);
  return check_plan_at({AT_FDCWD, path.c_str()}, std::nullopt);
}

std::expected<RunSummary, std::string> summarize_run_folder(const fs::path& folder) {
  const fs::path path = runtime::plan_path(folder);
  auto bytes = runtime::read_plan_file(folder);
  if (!bytes) return std::unexpected("plan.json: " + bytes.error());
  if (!core::is_utf8(*bytes)) return std::unexpected("plan.json: " + std::string(kNotUtf8));
  auto plan = core::parse_json(*bytes);
  if (!plan) return std::unexpected("plan.json cannot be read");
  struct stat st;
  runtime::WallTime fallback{};
  if (::stat(path.c_str(), &st) == 0) fallback = modified_time(st);
  const fs::path log = runtime::events_path(folder);
  return summarize_with_plan({AT_FDCWD, log.c_str()}, *plan, fallback, RunEvents::kept);
}

bool holds_only_scaffolding(const fs::path& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!dir) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  bool only = true;
  while (dirent64* entry = ::readdir64(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::optional<mode_t> type = entry_type(fd, *entry);
    if (!type) continue;
    if (*type != S_IFREG || !(name == "run.lock" || name == ".DS_Store" || runtime::is_temp_name(name))) {
      only = false;
      break;
    }
  }
  ::closedir(dir);
  return only;
}

namespace {
// The place a folder's names below the runs folder imply; with a summary, the run must also fit it.
RunPlace recognize_run_place(const std::vector<std::string>& names, const RunSummary* summary) {
  if (names.size() == 2) {
    const std::string& a = names[0];
    if (is_dated_run_name(names[1]) && (!summary || summary->workflow_id == a)) return {RunPlaceKind::dated, a, std::nullopt};
  } else if (names.size() == 3) {
    const std::string& a = names[0];
    std::string_view b = names[1];
    std::string_view c = names[2];
    std::size_t dash = c.rfind('-');
    if (b.starts_with("named-") && core::is_digest(b.substr(6)) && dash != std::string_view::npos) {
      std::string_view run_name = c.substr(0, dash);
      std::string_view rest = c.substr(dash + 1);
      if (validate_run_name(run_name) && rest == core::sha256_hex(run_name) &&
          (!summary || (runtime::sanitize_name(summary->workflow_id) == a &&
                        core::sha256_hex(summary->workflow_file) == b.substr(6) &&
                        (!summary->name || *summary->name == run_name))))
        return {RunPlaceKind::named, a, std::string(run_name)};
    }
  }
  return {};
}
}  // namespace

std::optional<std::string> entry_workflow(const ScannedRun& entry) {
  if (entry.kind == ScanKind::run && entry.summary) return entry.summary->workflow_id;
  return entry.workflow;
}

std::optional<std::string> entry_name(const ScannedRun& entry) {
  if (entry.kind == ScanKind::run && entry.summary && entry.summary->name) return entry.summary->name;
  return entry.name;
}

core::Result<core::UniqueFd> lock_runs_for_verb(const std::filesystem::path& project_root) {
  auto locked = runtime::lock_runs_index(project_root);
  if (locked) return std::move(*locked);
  const runtime::IoError& e = locked.error();
  if (e.kind == runtime::IoError::Kind::Os) return std::unexpected(core::io_error_with_path(".zu/runs/lock", e.code));
  return core::fail(core::ErrorClass::Io, ".zu/runs/lock: " + e.text());
}

RunScan scan_runs(const core::Project& project, const RunCatalog& catalog, RunEvents events) {
  RunScan scan;
  const fs::path runs = core::project_runs_dir(project);
  std::error_code ec;
  fs::path resolved = fs::canonical(runs, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      scan.findings.push_back({runs, core::os_error_text(ec), FindingKind::walk_error});
  } else {
    struct stat st;
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      scan.findings.push_back({resolved, "not a folder", FindingKind::walk_error});
    } else {
      Scanner(scan, events).walk(resolved);
      scan.runs_root = resolved;
    }
  }

  std::vector<fs::path> elsewhere;
  std::unordered_set<std::string> seen;
  auto gather = [&](const fs::path& folder) {
    if (seen.insert(core::path_key(folder)).second) elsewhere.push_back(folder);
  };
  std::unordered_set<std::string> indexed_keys;
  if (auto indexed = runtime::list_run_index(project.root)) {
    for (const fs::path& folder : *indexed) {
      indexed_keys.insert(core::path_key(folder));
      gather(folder);
    }
  } else {
    scan.findings.push_back({project.root / ".zu/runs", indexed.error().text(), FindingKind::unreadable_entry});
  }
  if (auto listed = catalog.list_catalog_entries(project.root)) {
    for (const fs::path& folder : listed->folders) gather(folder);
    for (const std::string& name : listed->unreadable)
      scan.findings.push_back({project.root / ".zu/service/entries" / name, "a catalog entry that cannot be read",
                               FindingKind::unreadable_entry});
  } else {
    scan.findings.push_back({project.root / ".zu/service", listed.error().text(), FindingKind::unreadable_entry});
  }
  const fs::path runs_root = scan.runs_root ? *scan.runs_root : canonicalize_existing_prefix(runs);
  // A path under the runs root through a link on its way is the walk's folder, not a second run: its
  // folders are resolved (not its own name, which the outside checks judge as it is).
  std::unordered_map<std::string, std::size_t> walked;
  for (const fs::path& folder : elsewhere) {
    if (core::path_within(folder, runs_root)) continue;
    const fs::path resolved = canonicalize_existing_prefix(folder.parent_path()) / folder.filename();
    if (!core::path_within(resolved, runs_root)) {
      scan_outside(scan, folder, events);
      continue;
    }
    if (walked.empty())
      for (std::size_t i = 0; i < scan.entries.size(); ++i) walked.emplace(core::path_key(scan.entries[i].path), i);
    if (auto at = walked.find(core::path_key(resolved)); at != walked.end() && indexed_keys.contains(core::path_key(folder)))
      scan.entries[at->second].index_aliases.push_back(folder);
  }

  // Sorted through their positions, then put in place along the cycles of that order: the entries are
  // large, and a second list of them would be fresh memory as large again.
  std::vector<std::size_t> order(scan.entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    const ScannedRun& a = scan.entries[i];
    const ScannedRun& b = scan.entries[j];
    bool a_run = a.kind == ScanKind::run, b_run = b.kind == ScanKind::run;
    if (a_run != b_run) return a_run;
    if (a_run && a.summary->created_at != b.summary->created_at)
      return a.summary->created_at > b.summary->created_at;
    return a.path.compare(b.path) < 0;
  });
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    ScannedRun held = std::move(scan.entries[start]);
    for (std::size_t at = start;;) {
      const std::size_t from = std::exchange(order[at], at);
      if (from == start) {
        scan.entries[at] = std::move(held);
        break;
      }
      scan.entries[at] = std::move(scan.entries[from]);
      at = from;
    }
  }
  return scan;
}

}  // namespace zu::cli
