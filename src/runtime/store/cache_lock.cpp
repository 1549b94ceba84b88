/*
 * Coordinates processes that share a cache through flock on a file named "lock" in the cache root:
 * users hold it shared, a prune takes it exclusively. The table keeps the descriptors open by
 * root, because closing one would give up its lock. Once a root is locked, or used without a lock
 * after a failure, a marker file under the cache's projects/ folder records the project and the
 * time of use. The free functions create that folder, list its markers and tell whether the cache
 * holds content.
 */
#include "runtime/store/cache_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/text/lossy_utf8.hpp"
#include "core/text/text.hpp"
#include "core/util/path_eq.hpp"
#include "runtime/store/atomic_file.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

std::error_code cache_lock_errno(int e = errno) { return {e, std::system_category()}; }

// flock that repeats when a signal interrupts it.
int flock_retry(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The root's parent, read lexically with trailing separators ignored; none for "/" and "".
std::optional<fs::path> lexical_parent(const fs::path& root) {
  std::string key = core::path_key(root);
  if (key.empty() || key == "/") return std::nullopt;
  fs::path normal(key);
  return normal.parent_path();
}

std::error_code touch_now(int fd) {
  // Leaves the access time alone and sets the modification time, which `list_cache_users` reports
  // as the last use. Opening an existing marker without writing to it would not move that time.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fd, times) != 0) return cache_lock_errno();
  return {};
}

// Whether the folder yields an entry (or fails while reading one); a folder that cannot be opened is
// empty.
bool folder_has_entry(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  for (;;) {
    // readdir returns null both at the end and on a failure. Only errno tells the two apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      found = errno != 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    found = true;
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

NoteSink stderr_note_sink() {
  return [](std::string_view line) {
    // Line and line feed are joined first so that they go out in a single fwrite.
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

CacheLockTable::CacheLockTable(CacheWaitTimes times, NoteSink notes) : times_(times), notes_(std::move(notes)) {}

CacheLockTable& cache_lock_table() {
  static CacheLockTable table;
  return table;
}

bool CacheLockTable::insert(const fs::path& root, Entry entry) {
  std::lock_guard lock(mutex_);
  return entries_.try_emplace(core::path_key(root), std::move(entry)).second;
}

// True means only that the time ran out while the lock was held elsewhere. False covers a lock now
// held, a root entered earlier and going on without a lock. The table's mutex is not held during
// the wait, so other threads can keep using the table.
bool CacheLockTable::wait_cache_prune(const fs::path& root, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    if (entries_.contains(core::path_key(root))) return false;
  }
  auto file = open_cache_lock_file(root);
  if (!file) {
    note_cache_unlocked(root, file.error());
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    if (flock_retry(file->get(), LOCK_SH | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK) {
      // Taken before the reset, since closing the descriptor can change errno.
      auto failure = cache_lock_errno();
      file->reset();
      note_cache_unlocked(root, failure);
      return false;
    }
    // The time is tested after an attempt, so a timeout of zero still tries the lock once.
    if (std::chrono::steady_clock::now() - start >= timeout) return true;  // the descriptor closes here
    if (!told) {
      notes_(kPruneWaiting);
      told = true;
    }
    std::this_thread::sleep_for(times_.poll);
  }
  // Another thread may have inserted meanwhile: its descriptor stays, ours closes.
  insert(root, Entry{std::move(*file)});
  mark_cache_user(root);
  return false;
}

StoreResult<void> CacheLockTable::prune_guard(const fs::path& root) {
  if (wait_cache_prune(root, times_.guard_timeout)) return std::unexpected(StoreError::io("lock", kPruneRefusal));
  return {};
}

// The entry made here holds no descriptor. Later waits on this root find it and return at once, so
// the note is not repeated, while a prune does not take it for a held lock and tries the lock
// itself.
void CacheLockTable::note_cache_unlocked(const fs::path& root, std::error_code failure) {
  notes_("note: the cache cannot be locked (" + core::os_error_text(failure) + "); going on without its lock");
  insert(root, Entry{});
  mark_cache_user(root);
}

// The mutex is held throughout, which is acceptable because LOCK_NB does not wait. A lock already
// in the table, be it this process's own shared one, answers Busy. On success the descriptor moves
// into the table, so the exclusive lock outlasts this call.
CachePruneLock CacheLockTable::lock_cache_for_prune(const fs::path& root) {
  using Outcome = CachePruneLock::Outcome;
  std::lock_guard lock(mutex_);
  std::string key = core::path_key(root);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.lock) return {Outcome::Busy, {}};
  auto file = open_cache_lock_file(root);
  if (!file) return {Outcome::Failed, file.error()};
  if (flock_retry(file->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {Outcome::Busy, {}};
    return {Outcome::Failed, cache_lock_errno()};
  }
  entries_[key] = Entry{std::move(*file)};
  return {Outcome::Acquired, {}};
}

void CacheLockTable::set_cache_user(const fs::path& project_root, const fs::path& cache) {
  std::lock_guard lock(user_mutex_);
  // The first project and cache set are kept; later calls change nothing.
  if (!user_) user_ = User{project_root, cache};
}

void CacheLockTable::mark_cache_user(const fs::path& root) {
  std::optional<User> user;
  {
    // Copied under the lock so that the file work below runs without holding it.
    std::lock_guard lock(user_mutex_);
    user = user_;
  }
  if (!user) return;
  if (!core::path_eq(root, user->cache)) {
    auto parent = lexical_parent(root);
    if (!parent || !core::path_eq(*parent, user->cache)) return;
  }
  const fs::path projects = user->cache / "projects";
  if (auto e = ensure_projects_folder(user->cache, projects)) {
    notes_("note: the cache's projects/ cannot be made: " + core::os_error_text(e));
    return;
  }
  // The digest turns a path full of slashes into one flat file name, and the same project path
  // finds the same marker again.
  fs::path marker = projects / store_name_digest(user->project_root.native());
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  std::error_code failure = fd < 0 ? cache_lock_errno() : touch_now(fd);
  if (fd >= 0) ::close(fd);
  if (failure) notes_("note: the cache's projects/ cannot be written: " + core::os_error_text(failure));
}

std::expected<core::UniqueFd, std::error_code> open_cache_lock_file(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(ec);
  // The file exists to be locked; nothing is written to it here.
  int fd = ::open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(cache_lock_errno());
  return core::UniqueFd(fd);
}

// The folder is filled under a temporary name and then renamed, so a cache that already holds
// content does not show projects/ without its "legacy" marker.
std::error_code ensure_projects_folder(const fs::path& cache, const fs::path& projects) {
  struct stat st;
  // lstat does not follow links, so a link of that name counts as present even when it points
  // nowhere.
  if (::lstat(projects.c_str(), &st) == 0) return {};
  fs::path temp = cache / (".projects" + folder_temp_name());
  if (::mkdir(temp.c_str(), 0777) != 0) return cache_lock_errno();
  const fs::path legacy = temp / "legacy";
  std::error_code failure;
  if (store_holds_content(cache)) {
    int fd = ::open(legacy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    failure = fd < 0 ? cache_lock_errno() : touch_now(fd);
    if (fd >= 0) ::close(fd);
  }
  if (!failure) {
    if (::rename(temp.c_str(), projects.c_str()) == 0) return {};
    // Saved before the cleanup below can overwrite errno.
    failure = cache_lock_errno();
  }
  ::unlink(legacy.c_str());
  ::rmdir(temp.c_str());
  if (::lstat(projects.c_str(), &st) == 0) return {};  // another process made it first
  return failure;
}

bool store_holds_content(const fs::path& cache) {
  // Folders that are missing count as empty, and the search ends at the first one with an entry.
  for (const char* folder :
       {"files", "results", "calls", "jobs", "stand-in/files", "stand-in/results", "stand-in/calls"}) {
    if (folder_has_entry(cache / folder)) return true;
  }
  return false;
}

std::expected<std::vector<CacheUser>, std::error_code> list_cache_users(const fs::path& cache) {
  const fs::path projects = cache / "projects";
  DIR* dir = ::opendir(projects.c_str());
  if (!dir) {
    // A cache without a projects/ folder has no recorded users, which is an empty list and no
    // error.
    if (errno == ENOENT) return std::vector<CacheUser>{};
    return std::unexpected(cache_lock_errno());
  }
  std::vector<CacheUser> users;
  std::error_code failure;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) failure = cache_lock_errno();
      break;
    }
    std::string_view name = e->d_name;
    if (name.starts_with('.')) continue;  // ".", ".." and every dot name are never markers
    CacheUser user{core::lossy_utf8(name), {}};
    struct stat st;
    // A marker whose status cannot be read is still listed, with `last_used` left at its initial
    // value.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      user.last_used = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    users.push_back(std::move(user));
  }
  ::closedir(dir);
  if (failure) return std::unexpected(failure);
  // readdir gives no fixed order, so the list is sorted. The time decides between equal names,
  // which can occur because the lossy conversion may map different raw names to the same text.
  std::sort(users.begin(), users.end(), [](const CacheUser& a, const CacheUser& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.last_used < b.last_used;
  });
  return users;
}

std::error_code write_user_marker(const fs::path& folder, std::string_view name) {
  fs::path marker = folder / store_name_digest(name);
  // An existing marker is emptied and not refused, so calling this again for the same name
  // succeeds.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return cache_lock_errno();
  ::close(fd);
  return {};
}

std::string store_name_digest(std::string_view name) { return core::sha256_hex(name); }

}  // namespace zu::runtime
