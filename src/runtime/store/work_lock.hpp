#pragma once
// Work locks: a process that uses a name under the store's `work/` holds an exclusive lock on
// `work/<name>.lock` for as long as it uses the name, so that the store sweep can tell live work from
// leftovers. A lock file only ever appears already locked (a locked claim file is renamed onto it) and
// is deleted before its lock is dropped.

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "core/util/unique_fd.hpp"

namespace zu::runtime {

class Store;

// Why a claim failed: the operating system's error, or would-block with one of the two refusals
// ("work/{}.lock is held by another invocation", the prune guard's message), or invalid-argument for a
// name that is not a work name.
struct WorkLockError {
  std::error_code code;
  std::string message;
};

// A work name: 1 to 64 characters of a-z, 0-9 and "-", not starting with "-". Invocation ids and
// "plan-" ids are work names; the sweep touches nothing under `work/` whose name is not built from one.
bool is_work_name(std::string_view name);

// The names this process holds, by lock-file path. All claims and releases of a process are
// serialised by its mutex. One instance per process (`work_lock_table`); tests make their own.
class WorkLockTable {
 public:
  WorkLockTable() = default;
  WorkLockTable(const WorkLockTable&) = delete;
  WorkLockTable& operator=(const WorkLockTable&) = delete;

  // Holding a name already is success and changes nothing.
  std::expected<void, WorkLockError> claim(const Store& store, std::string_view name);
  // Deletes the lock file, then drops the lock; a name not held is left alone.
  void release(const Store& store, std::string_view name);

 private:
  std::mutex mutex_;
  std::map<std::string, core::UniqueFd> held_;  // by path_key of the lock file
};

WorkLockTable& work_lock_table();

// The root's `work` folder.
std::filesystem::path work_dir(const std::filesystem::path& root);
// Through the store's table.
std::expected<void, WorkLockError> claim_work_path(const Store& store, std::string_view name);
void release_work_lock(const Store& store, std::string_view name);

}  // namespace zu::runtime
