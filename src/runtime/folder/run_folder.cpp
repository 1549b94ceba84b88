#include "runtime/folder/run_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/json/json_members.hpp"
#include "core/json/utf8.hpp"
#include "core/text/lossy_utf8.hpp"
#include "core/util/folder_entries.hpp"
#include "core/util/regular_file.hpp"
#include "runtime/events/event_values.hpp"
#include "runtime/observation/plan_file.hpp"
#include "runtime/store/atomic_file.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

// The default argument is evaluated at each call, so call this before anything else can change
// `errno`.
std::error_code errno_code(int e = errno) { return {e, std::system_category()}; }

core::Result<RunFolderLock> refuse(std::string message) { return core::fail(core::ErrorClass::Command, std::move(message)); }

}  // namespace

std::string folder_error_text(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) return "no such file or folder";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) return "permission denied";
  return core::os_error_text(error);
}

// Device and inode together identify a file, and the open descriptor keeps its inode from being
// reused, so equal pairs mean the path still leads to this very file. A path that is gone counts
// as a different file.
bool same_file(int fd, const fs::path& path) {
  struct stat open_st, path_st;
  if (::fstat(fd, &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

core::Result<RunFolderLock> lock_run_folder(const fs::path& folder, std::string_view display) {
  struct stat st;
  // `stat` follows a link, so a linked run folder is accepted. Checking here also gives a missing
  // folder its own message instead of a failure to open `run.lock`.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(fmt::format("{} no longer exists", display));
  const fs::path lock_path = folder / "run.lock";
  int raw;
  do {
    // `O_CREAT` without `O_EXCL` lets the first and every later invocation open the same file.
    // `O_CLOEXEC` matters because a `flock` belongs to the open file, so a child program that
    // inherited the descriptor could hold the lock after this process ends.
    raw = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // A link planted as run.lock is never opened: the lock it would give guards nothing.
    if (errno == ELOOP) return refuse(fmt::format("{} was removed while this invocation started", display));
    return refuse(fmt::format("cannot open {}/run.lock: {}", display, folder_error_text(errno_code())));
  }
  core::UniqueFd fd(raw);
  int rc;
  do {
    // The kernel drops the lock when the last descriptor closes, even after a crash, so a
    // `run.lock` left behind does not block the next run.
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return refuse(fmt::format("another invocation is running {}", display));
    return refuse(fmt::format("cannot lock {}/run.lock: {}", display, folder_error_text(errno_code())));
  }
  // Between the open and the lock, another invocation may have unlinked `run.lock` in
  // `release_unplanned_folder`. The lock would then sit on a nameless file while a third process
  // creates and locks a new one, and both would run.
  if (!same_file(fd.get(), lock_path)) return refuse(fmt::format("{} was removed while this invocation started", display));
  return RunFolderLock{folder, std::string(display), std::move(fd)};
}

core::Result<RunFolderLock> make_and_lock_run_folder(const fs::path& folder, std::string_view display) {
  std::error_code ec;
  // A folder that is already there is no error, so this serves both a new run and one that is
  // taken up again.
  fs::create_directories(folder, ec);
  if (ec) return refuse(fmt::format("cannot make {}: {}", display, folder_error_text(ec)));
  return lock_run_folder(folder, display);
}

namespace {

// The names of an open folder, sorted, with whether each is a folder (a link is not one); none when it
// cannot be listed.
std::optional<std::vector<std::pair<std::string, bool>>> sorted_entries(int fd) {
  std::vector<std::pair<std::string, bool>> names;
  const std::error_code failed = core::for_each_folder_entry(fd, [&](const dirent64& entry) {
    bool folder = entry.d_type == DT_DIR;
    // Some file systems do not report an entry's type, so it is asked for separately. An entry
    // that cannot be examined counts as no folder.
    if (entry.d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    names.emplace_back(entry.d_name, folder);
  });
  if (failed) return std::nullopt;
  // Listing order depends on the file system; sorting by name makes the reported entry the same
  // each time.
  std::sort(names.begin(), names.end());
  return names;
}

bool scaffolding_name(std::string_view name) { return name == ".DS_Store" || is_temp_name(core::lossy_utf8(name)); }

// Below `files`, `outputs` and `views` the program makes folders and places files; before a plan is
// there it has placed none, so only folders (and what a Finder or a torn placing leaves) may be there.
std::optional<std::string> placed_entry_in_the_way(int fd, const std::string& at) {
  auto names = sorted_entries(fd);
  // A folder that cannot be listed is itself reported, since its contents cannot be ruled out as
  // the user's.
  if (!names) return at;
  for (const auto& [name, folder] : *names) {
    const std::string here = at + "/" + name;
    if (!folder) {
      if (scaffolding_name(name)) continue;
      return here;
    }
    // An entry listed as a folder but since replaced by a link fails to open here and is reported.
    // For `files/a/b.txt` the recursion passes "files", then "files/a", and returns
    // "files/a/b.txt".
    core::UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return here;
    if (auto found = placed_entry_in_the_way(sub.get(), here)) return found;
  }
  return std::nullopt;
}

// A run starts in a folder that holds no `plan.json` only when nothing in it is the user's: the first
// entry (sorted, by its path inside the folder) that the program would not have written there, none for
// a missing folder or one that holds a plan (the plan checks judge that).
std::optional<std::string> entry_in_the_way(const fs::path& folder) {
  // Opened through a link, as the lock does. A folder that cannot be opened yields no entry.
  core::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  // `errno` is read only when the lookup failed. Anything named `plan.json`, even a dangling link,
  // and any failure other than absence leaves the folder to the plan checks.
  if (::fstatat(fd.get(), "plan.json", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return std::nullopt;
  auto names = sorted_entries(fd.get());
  if (!names) return std::nullopt;
  for (const auto& [name, is_folder] : *names) {
    if (scaffolding_name(name)) continue;
    // Taking the lock creates an empty `run.lock`, so one is expected. A link, a folder or a file
    // with content under that name is reported.
    if (name == "run.lock" && ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == 0)
      continue;
    // A plain file or a link with one of these names skips this branch and is returned as in the
    // way.
    if (is_folder && (name == "files" || name == "outputs" || name == "views")) {
      core::UniqueFd sub(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return name;
      if (auto found = placed_entry_in_the_way(sub.get(), name)) return found;
      continue;
    }
    return name;
  }
  return std::nullopt;
}

}  // namespace

core::Result<void> check_folder_unused(const fs::path& folder, std::string_view display) {
  // The entry only decides that the folder is refused; the log is then looked up by itself. With
  // `a.txt` and `events.jsonl` present, `a.txt` sorts first, yet the message speaks of the run
  // record.
  auto entry = entry_in_the_way(folder);
  if (!entry) return {};
  // A log without its plan is a run whose plan.json went: no run can be resumed from it.
  struct stat st;
  if (::lstat(events_path(folder).c_str(), &st) == 0)
    return core::fail(core::ErrorClass::Command,
                      fmt::format("{} holds a run record but no plan.json; choose a new folder", display));
  return core::fail(core::ErrorClass::Command,
                    fmt::format("{} holds {}, which ZU did not write; move it out first", display, *entry));
}

// Needs the lock, since a running invocation's temporary files carry the same kind of name. The
// explicit stack lets each folder be closed before the next is opened, so a deep tree costs no
// extra descriptors. Whatever cannot be opened or removed is skipped.
void remove_stale_temp_files(const RunFolderLock& lock) {
  std::vector<fs::path> stack{lock.folder};
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    // Only the run folder itself may be reached through a link; a subfolder swapped for one after
    // it was listed fails to open and is passed over.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder == lock.folder ? 0 : O_NOFOLLOW));
    if (fd < 0) continue;
    // On success the stream owns `fd`, and `closedir` closes it; on failure it is still ours to
    // close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      // Following "." would loop without end, and ".." would climb out of the run folder.
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // `DT_REG` here stands for anything that is not a folder; from there the name alone
        // decides.
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        stack.push_back(folder / entry->d_name);
      } else if (is_temp_name(core::lossy_utf8(name))) {
        (void)::unlinkat(fd, entry->d_name, 0);
      }
    }
    ::closedir(dir);
  }
}

// The unlink must come while the lock is held. An invocation that opened the old file and locks it
// afterwards then finds in `lock_run_folder` that the path no longer matches, and gives up.
void release_unplanned_folder(const RunFolderLock& lock) {
  remove_stale_temp_files(lock);
  // Only the lock file this lock holds: one replaced meanwhile is another invocation's.
  if (same_file(lock.lock_file.get(), lock.folder / "run.lock")) (void)::unlink((lock.folder / "run.lock").c_str());
}

std::string local_date_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

std::expected<fs::path, std::error_code> make_dated_run_folder(const fs::path& base, std::string_view name) {
  // The date is taken once, so passing midnight during the search does not change the names tried.
  return make_dated_run_folder(base, name, local_date_text());
}

std::expected<fs::path, std::error_code> make_dated_run_folder(const fs::path& base, std::string_view name,
                                                               std::string_view date) {
  const fs::path parent = base / name;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ec);
  // With `2025-03-14-1` and `2025-03-14-3` present, 1 is skipped and 2 is made.
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = parent / fmt::format("{}-{}", date, n);
    // `lstat` makes a link to nothing count as taken.
    struct stat st;
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    // `mkdir` settles the claim, as it succeeds for only one of two racing processes. The loser
    // sees `EEXIST` and tries the next number; any other error ends the loop, which would
    // otherwise not stop.
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(errno_code());
  }
}

fs::path events_path(const fs::path& folder) { return folder / "events.jsonl"; }
fs::path plan_path(const fs::path& folder) { return folder / "plan.json"; }

std::expected<std::string, std::string> read_plan_file(const fs::path& folder) {
  const fs::path path = plan_path(folder);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected("not a file");
  // Read as a regular file: a folder a user names may hold a device or a FIFO there.
  auto fd = core::open_regular_file(path);
  if (!fd) return std::unexpected(std::move(fd).error());
  return read_plan_bytes(fd->get());
}

RunPlanRead read_run_plan(const fs::path& folder, std::optional<std::span<const std::string_view>> kept) {
  const fs::path path = plan_path(folder);
  // Only a plan that is not there at all is absent: a link to nothing is a plan that cannot be read, or
  // a resume would append to a log whose plan is gone.
  struct stat st;
  // Other lookup failures, such as a denied permission, fall through to the read, whose failure
  // supplies the reason.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return RunPlanAbsent{};
  auto bytes = read_plan_file(folder);
  if (!bytes) return RunPlanUnreadable{std::move(bytes.error())};
  if (!core::is_utf8(*bytes)) return RunPlanUnreadable{"it is not UTF-8 text"};
  // A document read with `kept` lacks the other members, so it serves for checks and not as the
  // full plan.
  auto parsed = kept ? core::parse_json_members(*bytes, *kept) : core::parse_json(*bytes);
  if (!parsed) return RunPlanUnreadable{std::move(parsed.error().message)};
  if (!parsed->is_object()) return RunPlanUnreadable{"it is not a JSON object"};
  return std::move(*parsed);
}

namespace {

core::Result<void> unreadable_plan(std::string_view display, std::string_view reason) {
  return core::fail(core::ErrorClass::Command,
                    fmt::format("{} holds a plan.json that cannot be read ({}); choose a new folder", display, reason));
}

// The members the checks of a run folder read: a long run's plan is not built to look at two.
constexpr std::string_view kCheckedPlanMembers[] = {"plan", "stand_in"};

// An absent plan matches neither branch and passes. A plan whose digest is missing or not text
// counts as another workflow's.
core::Result<void> plan_digest_check(const RunPlanRead& read, std::string_view display,
                                     std::string_view plan_digest) {
  if (auto* bad = std::get_if<RunPlanUnreadable>(&read)) return unreadable_plan(display, bad->reason);
  if (auto* plan = std::get_if<core::JsonValue>(&read)) {
    const core::JsonValue* digest = plan->find("plan");
    if (!digest || !digest->is_text() || digest->as_text() != plan_digest)
      return core::fail(core::ErrorClass::Command,
                        fmt::format("{} holds a run of another workflow or other inputs; choose a new folder", display));
  }
  return {};
}

core::Result<void> stand_in_check(const RunPlanRead& read, std::string_view display, bool stand_in) {
  if (auto* bad = std::get_if<RunPlanUnreadable>(&read)) return unreadable_plan(display, bad->reason);
  if (auto* plan = std::get_if<core::JsonValue>(&read)) {
    // Passes only when the record and the request agree; each kind of mismatch has its own advice.
    bool recorded = plan_stand_in(*plan);
    if (recorded && !stand_in)
      return core::fail(core::ErrorClass::Command,
                        fmt::format("{} holds a stand-in run; resume it with --stand-in, or choose a new folder", display));
    if (!recorded && stand_in)
      return core::fail(
          core::ErrorClass::Command,
          fmt::format("{} holds a run without a stand-in; resume it without --stand-in, or choose a new folder", display));
  }
  return {};
}

}  // namespace

RunPlanRead read_checked_plan(const fs::path& folder) { return read_run_plan(folder, kCheckedPlanMembers); }

core::Result<void> check_folder_plan(const fs::path& folder, std::string_view display,
                                     std::string_view plan_digest) {
  return plan_digest_check(read_checked_plan(folder), display, plan_digest);
}

core::Result<void> check_folder_stand_in(const fs::path& folder, std::string_view display, bool stand_in) {
  return stand_in_check(read_checked_plan(folder), display, stand_in);
}

core::Result<void> check_folder_run(const fs::path& folder, std::string_view display,
                                    std::string_view plan_digest, bool stand_in) {
  // One reading serves both checks, so they cannot judge two different states of the file.
  return check_run_plan(read_checked_plan(folder), display, plan_digest, stand_in);
}

core::Result<void> check_run_plan(const RunPlanRead& read, std::string_view display, std::string_view plan_digest,
                                  bool stand_in) {
  ZU_TRY_VOID(plan_digest_check(read, display, plan_digest));
  return stand_in_check(read, display, stand_in);
}

bool plan_stand_in(const core::JsonValue& plan) {
  const core::JsonValue* member = plan.find("stand_in");
  return member && *member == core::JsonValue(true);
}

core::Result<core::JsonValue> build_run_plan(core::Result<core::JsonValue> document, const RunPlanMembers& members) {
  if (!document || !document->is_object()) return document;
  // Edits the document in place; a member of the same name already there is replaced by the run's
  // value. The `plan` and `stand_in` members set here are what the folder checks later compare.
  core::JsonObject& plan = document->as_object();
  plan.insert_or_assign("plan", core::JsonValue(members.plan_digest));
  plan.insert_or_assign("steps", members.steps);
  plan.insert_or_assign("inputs", core::JsonValue(plain_value_map(members.inputs)));
  core::JsonList origins;
  origins.reserve(members.view_origins.size());
  for (const std::string& origin : members.view_origins) origins.emplace_back(origin);
  plan.insert_or_assign("view_origins", core::JsonValue(std::move(origins)));
  if (!members.takes_file.empty()) plan.insert_or_assign("takes_file", core::JsonValue(members.takes_file));
  if (members.stand_in) plan.insert_or_assign("stand_in", core::JsonValue(true));
  return document;
}

std::error_code write_plan_if_absent(const RunFolderLock& lock, const core::JsonValue& plan) {
  // The text is built inside the callback, so a resumed run does not pay for formatting a plan it
  // will not write.
  return write_plan_if_absent(lock, [&](const std::function<void(std::string&)>& sink) {
    std::string text = core::pretty_json(plan);
    sink(text);
  });
}

std::error_code write_plan_if_absent(
    const RunFolderLock& lock, const std::function<void(const std::function<void(std::string&)>&)>& write) {
  const fs::path path = plan_path(lock.folder);
  struct stat st;
  // A present plan is reported as success, so callers need not tell a new run from a resumed one.
  if (::lstat(path.c_str(), &st) == 0) return {};
  // Made inside the run folder, where `remove_stale_temp_files` looks for leftovers if the process
  // dies midway.
  auto file = create_temp_file(lock.folder);
  if (!file) return file.error();
  std::error_code failed;
  write([&](std::string& piece) {
    // `write` cannot be told to stop, so after the first failure later pieces are dropped and that
    // first error is kept.
    if (!failed) failed = file->write_all(piece);
  });
  if (failed) return failed;
  // The plan's name is given only after every piece was written, so a failed write leaves no
  // partial plan under it.
  return persist(std::move(*file), path, false);
}

bool is_valid_run_name(std::string_view name) {
  // Explicit ranges keep the test to ASCII whatever the locale, unlike `isalnum`.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The empty test must precede `name[0]`. "run-1" passes, while "-run" and "a.b" fail; with no
  // "/" or "." allowed, a valid name is a single folder name and cannot lead out of its base.
  if (name.empty() || name.size() > 64 || !alnum(name[0])) return false;
  for (char c : name.substr(1))
    if (!alnum(c) && c != '_' && c != '-') return false;
  return true;
}

}  // namespace zu::runtime
