/*
 * Opens a run folder, inspects it and empties it, working through descriptors so that a rename of
 * the folder does not redirect later steps. open_run_folder supplies the parent, the folder and
 * the entry name; the checks for foreign entries, sizes and nested runs take the folder's
 * descriptor and change nothing on disk. staging_name makes a fresh hidden name, and
 * delete_staged_folder removes the contents but leaves run.lock and the folder itself. Deletion
 * collects its errors and carries on instead of stopping at the first.
 */
#include "cli/verbs/runs/run_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "runtime/store/atomic_file.hpp"
#include "runtime/store/store_sweep.hpp"

namespace zu::cli {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW with O_DIRECTORY makes the open fail when the last component is a link, so walks stay
// inside the real tree.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Reads errno at the time of the call, so call it before anything else can change it.
std::error_code removal_errno() { return {errno, std::system_category()}; }

// The entry names of an opened folder, in listing order; none when it cannot be listed. The
// descriptor stays open: the listing reads a duplicate.
std::optional<std::vector<std::pair<std::string, unsigned char>>> list_entries(int folder) {
  // Opening "." gives a read position of its own. A dup would share the position, and a second
  // listing of the same descriptor would start where the first one ended.
  int copy = ::openat(folder, ".", kFolderFlags);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(std::string(name), entry->d_type);
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

bool is_folder_entry(int parent, const std::string& name, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// For one file: links is its hard link count on disk, met the number of its names found inside the
// folder.
struct InodeCount {
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  std::uint64_t met = 0;
};

void count_sizes(int folder, std::map<std::pair<dev_t, ino_t>, InodeCount>& inodes) {
  auto names = list_entries(folder);
  if (!names) return;
  for (const auto& [name, type] : *names) {
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      core::UniqueFd sub(::openat(folder, name.c_str(), kFolderFlags));
      if (sub) count_sizes(sub.get(), inodes);
    } else if (S_ISREG(st.st_mode)) {
      // Keyed by device and inode, so a file with several names in the folder adds its size once.
      InodeCount& count = inodes[{st.st_dev, st.st_ino}];
      count.links = st.st_nlink;
      count.size = static_cast<std::uint64_t>(st.st_size);
      ++count.met;
    }
  }
}

bool lock_held_elsewhere(int folder) {
  // This is a new open of the file, and flock conflicts between separate opens, so a lock this
  // process holds through another descriptor counts as held too. A lock won here is only a probe
  // and goes when the descriptor closes.
  core::UniqueFd lock(::openat(folder, "run.lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!lock) return false;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

// Below `files`, `outputs` and `views` a placed file may be named plan.json; a run made there also has
// the run.lock it took before anything else.
bool holds_run_state(int folder, bool among_placed) {
  struct stat st;
  // Comes before the plan check, so a run that holds its lock but has not written plan.json yet is
  // noticed.
  if (lock_held_elsewhere(folder)) return true;
  if (::fstatat(folder, "plan.json", &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return !among_placed || (::fstatat(folder, "run.lock", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode));
}

// Every sub-folder is looked in, the placed ones too: `run --run` may make a run anywhere, and a run
// inside another's outputs is a run all the same.
bool nested_run_below(int folder, bool among_placed) {
  auto names = list_entries(folder);
  if (!names) return false;
  for (const auto& [name, type] : *names) {
    if (!is_folder_entry(folder, name, type)) continue;
    core::UniqueFd sub(::openat(folder, name.c_str(), kFolderFlags));
    if (!sub) continue;
    // Handed down the recursion: once below one of these three folders, everything deeper counts
    // as placed as well.
    const bool placed = among_placed || name == "outputs" || name == "files" || name == "views";
    if (holds_run_state(sub.get(), placed)) return true;
    if (nested_run_below(sub.get(), placed)) return true;
  }
  return false;
}

}  // namespace

std::expected<OpenedRunFolder, std::error_code> open_run_folder(const fs::path& folder) {
  OpenedRunFolder opened;
  fs::path parent = folder.parent_path();
  opened.name = folder.filename().string();
  // A path ending in "/" has an empty file name and is refused here, as are "." and "..".
  if (opened.name.empty() || opened.name == "." || opened.name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // A plain name such as "x" has an empty parent, so "." is opened. Links on the way to the parent
  // are followed; only the run folder itself must not be one.
  opened.parent = core::UniqueFd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.parent) return std::unexpected(removal_errno());
  opened.folder = core::UniqueFd(::openat(opened.parent.get(), opened.name.c_str(), kFolderFlags));
  if (!opened.folder) return std::unexpected(removal_errno());
  return opened;
}

// Lets functions that take a path work on an opened folder. The path is valid only in this process
// and while the descriptor stays open.
fs::path descriptor_path(int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }

bool is_entry_of(int parent, const std::string& name, int fd) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::fstatat(parent, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Device and inode together identify a file, so this is false once the name has been removed or
  // given to another folder.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<std::string> find_foreign_entry(int folder) {
  static constexpr std::string_view kAllowed[] = {"files",     "views",     "outputs",     "run.lock",
                                                  "plan.json", ".DS_Store", "events.jsonl"};
  auto names = list_entries(folder);
  if (!names) return std::nullopt;
  for (const auto& [name, type] : *names) {
    bool allowed = runtime::is_temp_name(name);
    // Goes by name alone; the type of an entry is not looked at.
    for (std::string_view known : kAllowed) allowed = allowed || name == known;
    if (!allowed) return name;
  }
  return std::nullopt;
}

RunFolderSizes run_folder_sizes(int folder) {
  std::map<std::pair<dev_t, ino_t>, InodeCount> inodes;
  count_sizes(folder, inodes);
  RunFolderSizes sizes;
  // A file with 3 links of which 1 was met lives on under names elsewhere, so its size goes to
  // cache. With 2 links and both met, removing the folder frees its bytes.
  for (const auto& [key, count] : inodes) (count.met < count.links ? sizes.cache : sizes.freed) += count.size;
  return sizes;
}

bool holds_nested_run(int folder) { return nested_run_below(folder, false); }

bool holds_nested_run(const fs::path& folder) {
  auto opened = open_run_folder(folder);
  return opened && holds_nested_run(opened->folder.get());
}

std::string staging_name() {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The counter separates calls within one process even at the same clock reading, and the process
  // id separates processes running side by side.
  const std::string digest = core::sha256_hex(fmt::format("{}:{}:{}", ::getpid(), n, nanos));
  return ".removing-" + digest.substr(0, 16);
}

std::vector<std::string> delete_staged_folder(int folder) {
  std::vector<std::string> errors;
  // These two go first, so a deletion cut short after them leaves a folder without plan.json,
  // which no longer reads as a run.
  for (const char* name : {"plan.json", "events.jsonl"})
    if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
      errors.push_back(fmt::format("{}: {}", name, core::os_error_text(removal_errno())));
  auto names = list_entries(folder);
  if (!names) {
    errors.push_back(
        core::os_error_text(errno ? removal_errno() : std::make_error_code(std::errc::io_error)));
    return errors;
  }
  for (const auto& [name, type] : *names) {
    // Left in place so that the lock can still be found by name while the rest is being deleted.
    if (name == "run.lock") continue;
    std::error_code failure;
    if (is_folder_entry(folder, name, type)) {
      // Goes through the descriptor, so the tree removed is the one in the opened folder even if
      // that has been renamed.
      failure = runtime::remove_tree_forced(descriptor_path(folder) / name);
    } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
      failure = removal_errno();
    }
    // An entry that has already gone counts as deleted.
    if (failure && failure != std::errc::no_such_file_or_directory)
      errors.push_back(fmt::format("{}: {}", name, core::os_error_text(failure)));
  }
  return errors;
}

}  // namespace zu::cli
