/*
 * Clears leftovers out of a store: old temporary files, stale claims, work folders whose lock
 * nobody holds, and old work folders without a lock file. walk_store asks the prune guard first,
 * then sweeps the temporary files and lastly the work folder. Most steps use names relative to an
 * open folder descriptor and do not follow links, so a removal acts on the folder that was opened
 * even if its path changes meanwhile. Locks are tried without waiting, and the sweep drops errors,
 * leaving what it could not remove for a later walk; remove_tree_forced reports them.
 */
#include "runtime/store/store_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/text/lossy_utf8.hpp"
#include "core/text/text.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/work_lock.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Each write renews a file's modification time, so a temporary file still being written does not
// reach this age.
constexpr std::chrono::seconds kTempAge{3600};
constexpr std::chrono::seconds kClaimAge{60};
constexpr std::chrono::seconds kOrphanAge{3600};
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The default argument is evaluated at the call, so this must directly follow the failed system
// call, before anything else can change errno.
std::error_code sweep_errno_code(int e = errno) { return {e, std::system_category()}; }

// A signal can interrupt flock, so EINTR tries again. With LOCK_NB a lock held elsewhere fails
// with another error and ends the loop.
int sweep_flock_retry(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// A time in the future, as after the clock was set back, counts as fresh. The age must be
// exceeded: at exactly 3600 seconds an entry with that limit stays.
bool older(const struct stat& st, std::chrono::seconds age, Clock::time_point now) {
  auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime > now) return false;
  return now - mtime > age;
}

// An entry that cannot be examined counts as not old, so it is left alone.
bool older_at(int dirfd, const char* name, std::chrono::seconds age, Clock::time_point now) {
  struct stat st;
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && older(st, age, now);
}

// The names of a folder's entries in listing order ("." and ".." left out); the descriptor stays ours.
std::vector<std::string> list_names(int dirfd) {
  std::vector<std::string> names;
  // closedir also closes the descriptor given to fdopendir, hence the duplicate. Both share one
  // read position, so without the rewind a second listing of the same folder could come back
  // empty. A failure gives an empty list, like an empty folder.
  int copy = ::dup(dirfd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

enum class EntryType : unsigned char { Unknown, File, Folder, Other };

// Links are not followed, so a link to a folder is Other and is never descended into as a folder.
EntryType type_at(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Unknown;
  if (S_ISREG(st.st_mode)) return EntryType::File;
  if (S_ISDIR(st.st_mode)) return EntryType::Folder;
  return EntryType::Other;
}

// The sweep's wide test: ".<anything>.part", five characters or more.
bool is_sweepable_temp(const std::string& name) {
  // The leading dot and the one in ".part" may be the same, so ".part" itself passes, while
  // "a.part" does not.
  std::string text = core::lossy_utf8(name);
  return text.starts_with('.') && text.ends_with(".part") && core::character_count(text) >= 5;
}

// Without O_CREAT an absent file stays absent. The lock lasts as long as the returned descriptor
// is open, so the caller must keep it while acting on the lock.
std::optional<core::UniqueFd> lock_existing_at(int dirfd, const char* name) {
  core::UniqueFd fd(::openat(dirfd, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  if (sweep_flock_retry(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

// Whether the entry still names the file the descriptor holds.
bool still_names_at(int dirfd, const char* name, int fd) {
  // Device and inode together identify a file. If the name was removed and created again, our lock
  // sits on the old file and says nothing about the new one.
  struct stat open_st, path_st;
  return ::fstat(fd, &open_st) == 0 && ::fstatat(dirfd, name, &path_st, AT_SYMLINK_NOFOLLOW) == 0 &&
         open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// A work folder "<name>-<digits>": its owner, or nothing for any other folder.
std::optional<std::string> work_folder_owner(const std::string& folder) {
  // Splitting at the last dash lets the owner contain dashes: "cut-a-12" gives "cut-a". "cut-" and
  // "cut-1x" give nothing.
  std::size_t dash = folder.rfind('-');
  if (dash == std::string::npos || dash + 1 == folder.size()) return std::nullopt;
  for (std::size_t i = dash + 1; i < folder.size(); ++i)
    if (folder[i] < '0' || folder[i] > '9') return std::nullopt;
  std::string owner = folder.substr(0, dash);
  if (!is_work_name(owner)) return std::nullopt;
  return owner;
}

// Gives an open folder its owner's read, write and search bits.
bool force_owner_bits(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  // False when the bits were already there: permissions were not the obstacle, so the caller
  // should not try again. Otherwise the other bits are kept, as in 0555 becoming 0755.
  if ((st.st_mode & 0700) == 0700) return false;
  return ::fchmod(fd, (st.st_mode & 07777) | 0700) == 0;
}

// Opens a sub-folder without following a link; one that refuses us gets its owner's bits first.
int open_folder_at(int parent, const char* name) {
  int fd = ::openat(parent, name, kDirFlags | O_NOFOLLOW);
  // A folder that cannot be opened offers no descriptor for fchmod, so its mode has to be changed
  // by name.
  if (fd < 0 && errno == EACCES) {
    // glibc refuses AT_SYMLINK_NOFOLLOW on a link, so a swapped-in link is never changed.
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        ::fchmodat(parent, name, (st.st_mode & 07777) | 0700, AT_SYMLINK_NOFOLLOW) == 0)
      fd = ::openat(parent, name, kDirFlags | O_NOFOLLOW);
  }
  return fd;
}

// Declared ahead because it and empty_folder call each other. Each level keeps its folder's
// descriptor open while the levels below are emptied.
std::error_code remove_tree_at(int parent, const char* name);

// Empties an open folder; when the folder refuses the removal of an entry it gets its owner's bits
// once and the entry is tried again.
std::error_code empty_folder(int fd) {
  std::error_code last;
  bool forced = false;
  for (const std::string& entry : list_names(fd)) {
    bool folder = type_at(fd, entry) == EntryType::Folder;
    // Ends after at most three tries per entry: the switch to folder happens once per entry, and
    // the forcing of bits once for the whole folder.
    for (;;) {
      std::error_code e;
      if (folder)
        e = remove_tree_at(fd, entry.c_str());
      else if (::unlinkat(fd, entry.c_str(), 0) != 0)
        e = sweep_errno_code();
      if (!e || e == std::errc::no_such_file_or_directory) break;
      // The type was read earlier and may be unknown or outdated. Linux answers EISDIR when unlink
      // meets a folder, and the entry is then removed as a tree.
      if (e == std::errc::is_a_directory && !folder) {
        folder = true;
        continue;
      }
      // Removing an entry needs write and search permission on the folder that holds it, so it is
      // this folder's bits that are changed.
      if ((e == std::errc::permission_denied || e == std::errc::operation_not_permitted) && !forced) {
        forced = true;
        if (force_owner_bits(fd)) continue;
      }
      // A stubborn entry does not stop the loop; the rest are still removed and the last failure
      // is returned.
      last = e;
      break;
    }
  }
  return last;
}

std::error_code remove_tree_at(int parent, const char* name) {
  int fd = open_folder_at(parent, name);
  if (fd < 0) return sweep_errno_code();
  std::error_code inner = empty_folder(fd);
  ::close(fd);
  // Removing the folder itself decides the outcome: if it goes, earlier errors no longer matter.
  // If not, the inner error is preferred, as it names the cause instead of just a folder that is
  // not empty.
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) return {};
  auto e = sweep_errno_code();
  return inner ? inner : e;
}

void sweep_temp_files(int folder, Clock::time_point now) {
  for (const std::string& name : list_names(folder)) {
    if (is_sweepable_temp(name) && older_at(folder, name.c_str(), kTempAge, now)) ::unlinkat(folder, name.c_str(), 0);
  }
}

void sweep_work(int work, Clock::time_point now) {
  std::vector<std::string> lock_names;
  std::vector<std::pair<std::string, std::string>> folders;  // folder, owner
  for (const std::string& name : list_names(work)) {
    switch (type_at(work, name)) {
      case EntryType::File: {
        if (name.size() >= 6 && name.starts_with('.') && name.ends_with(".claim")) {
          // Cuts the leading dot and ".claim", seven characters in all: ".cut.claim" has ten,
          // which leaves the three of "cut".
          if (!is_work_name(std::string_view(name).substr(1, name.size() - 7))) break;
          // The age test spares a new claim file that nobody has locked yet.
          if (!older_at(work, name.c_str(), kClaimAge, now)) break;
          if (auto fd = lock_existing_at(work, name.c_str())) {
            // Removed while still locked, and only if the name still stands for the file we locked.
            if (still_names_at(work, name.c_str(), fd->get())) ::unlinkat(work, name.c_str(), 0);
          }
        } else if (name.size() >= 5 && name.ends_with(".lock")) {
          std::string lock_name = name.substr(0, name.size() - 5);
          if (is_work_name(lock_name)) lock_names.push_back(std::move(lock_name));
        }
        break;
      }
      case EntryType::Folder:
        if (auto owner = work_folder_owner(name)) folders.emplace_back(name, std::move(*owner));
        break;
      default: break;
    }
  }
  for (const std::string& lock_name : lock_names) {
    const std::string file = lock_name + ".lock";
    // A lock that cannot be taken may have a live holder, so its folders stay.
    auto fd = lock_existing_at(work, file.c_str());
    if (!fd) continue;
    // A claim that replaced the file after we opened it holds the new one: leave it and its folders.
    if (!still_names_at(work, file.c_str(), fd->get())) continue;
    // The lock is held while the folders go, and its file goes last. A folder that resists is then
    // left without a lock file and falls under the orphan rule on a later walk.
    for (const auto& [folder, owner] : folders)
      if (owner == lock_name) (void)remove_tree_at(work, folder.c_str());
    ::unlinkat(work, file.c_str(), 0);
  }
  for (const auto& [folder, owner] : folders) {
    // Any owner whose lock file was listed is skipped, even if that lock was busy. The rest have
    // no lock to test, so age decides instead.
    if (std::find(lock_names.begin(), lock_names.end(), owner) != lock_names.end()) continue;
    struct stat st;
    if (::fstatat(work, folder.c_str(), &st, 0) == 0 && older(st, kOrphanAge, now))
      (void)remove_tree_at(work, folder.c_str());
  }
}

}  // namespace

// The clock is read once, so all ages in a walk are measured from the same moment.
void walk_store(const Store& store) { walk_store(store, Clock::now()); }

void walk_store(const Store& store, Clock::time_point now) {
  if (!store.prune_guard()) return;
  const fs::path& root = store.root();
  std::vector<core::UniqueFd> temp_folders;
  if (core::UniqueFd jobs(::open((root / "jobs").c_str(), kDirFlags)); jobs) temp_folders.push_back(std::move(jobs));
  // These three are swept one level down, in their sub-folders, whereas "jobs" is swept directly.
  // The descriptors stay open until the walk ends.
  for (const char* top : {"files", "results", "calls"}) {
    core::UniqueFd fd(::open((root / top).c_str(), kDirFlags));
    if (!fd) continue;
    for (const std::string& name : list_names(fd.get())) {
      if (type_at(fd.get(), name) != EntryType::Folder) continue;
      core::UniqueFd shard(::openat(fd.get(), name.c_str(), kDirFlags | O_NOFOLLOW));
      if (shard) temp_folders.push_back(std::move(shard));
    }
  }
  for (const auto& folder : temp_folders) sweep_temp_files(folder.get(), now);

  core::UniqueFd work(::open(work_dir(root).c_str(), kDirFlags | O_NOFOLLOW));
  if (work) sweep_work(work.get(), now);
}

bool is_older_than(const fs::path& path, std::chrono::seconds age, Clock::time_point now) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && older(st, age, now);
}

// Unlike lock_existing_at this follows a link at the path, and it does not check that the path
// still names the locked file.
std::optional<core::UniqueFd> try_lock_existing(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::nullopt;
  if (sweep_flock_retry(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

std::error_code remove_tree_forced(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return sweep_errno_code();
  // A link is removed itself; its target is not touched.
  if (S_ISLNK(st.st_mode)) return ::unlink(path.c_str()) == 0 ? std::error_code() : sweep_errno_code();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  fs::path parent = path.parent_path();
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    // "a/b/" or "a/.": name the folder by its last real component.
    fs::path normal = path.lexically_normal();
    // The normal form of "a/b/" or "a/." keeps a trailing slash and so has no filename;
    // parent_path drops that slash.
    if (normal.has_filename() == false) normal = normal.parent_path();
    parent = normal.parent_path();
    name = normal.filename().string();
    // Paths such as "/" or ".." still have no usable name here and are refused.
    if (name.empty() || name == "." || name == "..") return std::make_error_code(std::errc::invalid_argument);
  }
  // A bare name such as "b" has an empty parent, which stands for the current folder.
  core::UniqueFd parent_fd(::open(parent.empty() ? "." : parent.c_str(), kDirFlags));
  if (!parent_fd) return sweep_errno_code();
  return remove_tree_at(parent_fd.get(), name.c_str());
}

}  // namespace zu::runtime
