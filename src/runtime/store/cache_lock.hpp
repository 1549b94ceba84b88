#pragma once
// The cache's prune lock and its users. Every process that writes into a store root holds that root's
// `lock` file shared until it exits; `cache prune` holds it exclusively and never waits. A writer that
// meets a prune waits a bounded time, then refuses; where the lock cannot be had at all, writers go on
// without it after one note. The first write into a project's cache leaves the project's marker in
// the cache's `projects/`, so that a prune can tell which projects still use a shared cache.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/util/unique_fd.hpp"
#include "runtime/store/store_error.hpp"

namespace zu::runtime {

// Where the store's notes go, one line each without its line feed; standard error by default.
using NoteSink = std::function<void(std::string_view line)>;
NoteSink stderr_note_sink();

struct CacheWaitTimes {
  std::chrono::milliseconds guard_timeout{60'000};  // how long a store write waits for a prune
  std::chrono::milliseconds poll{100};              // how often it looks again
};

// One marker of `projects/`: its file name and when its project last started to use the cache.
struct CacheUser {
  std::string name;
  std::chrono::system_clock::time_point last_used;  // the epoch when it cannot be read
  friend bool operator==(const CacheUser&, const CacheUser&) = default;
};

struct CachePruneLock {
  enum class Outcome : unsigned char { Acquired, Busy, Failed };
  Outcome outcome = Outcome::Failed;
  std::error_code error;  // for Failed
};

inline constexpr std::string_view kPruneRefusal =
    "the cache is being pruned (zezuv-ud cache prune); run again when it ends";
inline constexpr std::string_view kPruneWaiting = "waiting for zezuv-ud cache prune to finish";

// The locks this process holds, by store root (compared component by component). Entries are never
// removed and descriptors never closed: a lock taken here lasts until the process exits. The mutex is
// never held while waiting. One instance per process (`cache_lock_table`); tests make their own.
class CacheLockTable {
 public:
  explicit CacheLockTable(CacheWaitTimes times = {}, NoteSink notes = stderr_note_sink());
  CacheLockTable(const CacheLockTable&) = delete;
  CacheLockTable& operator=(const CacheLockTable&) = delete;

  // Makes sure this process holds the root's shared lock, waiting while a prune holds it. True only
  // when it gave up because the time-out passed.
  bool wait_cache_prune(const std::filesystem::path& root, std::chrono::milliseconds timeout);
  // wait_cache_prune with the guard's time-out; the refusal is Io "lock" with kPruneRefusal. Every
  // store operation that creates, replaces or removes something calls it first.
  StoreResult<void> prune_guard(const std::filesystem::path& root);
  // The exclusive lock for a prune, without waiting. Busy when this process already holds the root.
  CachePruneLock lock_cache_for_prune(const std::filesystem::path& root);

  // Records the process's cache user (project root, project cache folder); the first call wins.
  void set_cache_user(const std::filesystem::path& project_root, const std::filesystem::path& cache);
  // Writes or touches the user's marker when the root is the user's cache or directly inside it.
  void mark_cache_user(const std::filesystem::path& root);

 private:
  struct Entry {
    std::optional<core::UniqueFd> lock;  // none: the process goes on without the root's lock
  };
  struct User {
    std::filesystem::path project_root;
    std::filesystem::path cache;
  };

  void note_cache_unlocked(const std::filesystem::path& root, std::error_code failure);
  // Inserts unless an entry exists; false when one did (the new descriptor is then closed).
  bool insert(const std::filesystem::path& root, Entry entry);

  const CacheWaitTimes times_;
  const NoteSink notes_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // by path_key of the root
  std::mutex user_mutex_;
  std::optional<User> user_;  // set once, never changed
};

// The process's one table.
CacheLockTable& cache_lock_table();

// Creates the root with its missing parents and opens <root>/lock for reading and writing, creating
// it when missing, never truncating it.
std::expected<core::UniqueFd, std::error_code> open_cache_lock_file(const std::filesystem::path& root);
// Makes <cache>/projects whole (with `legacy` when the store already holds content), or finds it made.
std::error_code ensure_projects_folder(const std::filesystem::path& cache, const std::filesystem::path& projects);
// Whether any of the store's folders (the stand-in store's included) holds an entry.
bool store_holds_content(const std::filesystem::path& cache);
// The markers of <cache>/projects by name, then time; none when the folder does not exist.
std::expected<std::vector<CacheUser>, std::error_code> list_cache_users(const std::filesystem::path& cache);
// Creates or truncates the marker named store_name_digest(name) in the folder.
std::error_code write_user_marker(const std::filesystem::path& folder, std::string_view name);
// The SHA-256 hex of a name's bytes: the marker name of a project root.
std::string store_name_digest(std::string_view name);

}  // namespace zu::runtime
