#include "runtime/store/work_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/util/path_eq.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

std::error_code work_lock_errno(int e = errno) { return {e, std::system_category()}; }

std::unexpected<WorkLockError> failure(std::error_code code, std::string message) {
  return std::unexpected(WorkLockError{code, std::move(message)});
}
std::unexpected<WorkLockError> os_failure(std::error_code code) {
  return failure(code, core::io_error_text(code));
}
std::unexpected<WorkLockError> held(std::string_view name) {
  return failure(std::make_error_code(std::errc::operation_would_block),
                 fmt::format("work/{}.lock is held by another invocation", name));
}

int work_flock_retry(int fd, int how) {
  int rc;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Whether the path still names the open file (same device and inode, links not followed).
bool still_names(const fs::path& path, int fd) {
  struct stat open_st, path_st;
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
         open_st.st_ino == path_st.st_ino;
}

}  // namespace

bool is_work_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

WorkLockTable& work_lock_table() {
  static WorkLockTable table;
  return table;
}

fs::path work_dir(const fs::path& root) { return root / "work"; }

std::expected<void, WorkLockError> WorkLockTable::claim(const Store& store, std::string_view name) {
  const fs::path work = work_dir(store.root());
  const fs::path lock_path = work / fmt::format("{}.lock", name);
  std::lock_guard lock(mutex_);
  const std::string key = core::path_key(lock_path);
  if (held_.contains(key)) return {};
  if (!is_work_name(name))
    return failure(std::make_error_code(std::errc::invalid_argument), fmt::format("not a work name: {}", name));
  if (auto guard = store.prune_guard(); !guard)
    return failure(std::make_error_code(std::errc::operation_would_block), guard.error().message());
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return os_failure(ec);

  const fs::path claim_path = work / fmt::format(".{}.claim", name);
  core::UniqueFd claim(::open(claim_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!claim) return os_failure(work_lock_errno());
  // A claimer that cannot lock the claim file leaves it alone: it belongs to whoever holds it.
  if (work_flock_retry(claim.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return held(name);
    return os_failure(work_lock_errno());
  }
  // Between our open and our lock the file may have been renamed into place or swept: then the lock we
  // hold is on a file that no longer stands at the claim path.
  if (!still_names(claim_path, claim.get())) return held(name);

  auto give_up = [&] { ::unlink(claim_path.c_str()); };
  // An existing lock file is replaced only when nobody holds it, and its lock is kept across the
  // rename, so a sweep that locked it first never deletes the file we put there.
  core::UniqueFd old(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  if (old) {
    if (work_flock_retry(old.get(), LOCK_EX | LOCK_NB) != 0) {
      auto e = work_lock_errno();
      give_up();
      if (e == std::errc::operation_would_block) return held(name);
      return os_failure(e);
    }
  } else if (errno != ENOENT) {
    auto e = work_lock_errno();
    give_up();
    return os_failure(e);
  }
  if (::rename(claim_path.c_str(), lock_path.c_str()) != 0) {
    auto e = work_lock_errno();
    give_up();
    return os_failure(e);
  }
  held_.insert_or_assign(key, std::move(claim));
  return {};
}

void WorkLockTable::release(const Store& store, std::string_view name) {
  const fs::path lock_path = work_dir(store.root()) / fmt::format("{}.lock", name);
  std::lock_guard lock(mutex_);
  auto it = held_.find(core::path_key(lock_path));
  if (it == held_.end()) return;
  // Deleted before its lock is dropped: a lock file that can be locked is always a leftover.
  if (still_names(lock_path, it->second.get())) ::unlink(lock_path.c_str());
  held_.erase(it);
}

std::expected<void, WorkLockError> claim_work_path(const Store& store, std::string_view name) {
  return store.work_locks().claim(store, name);
}

void release_work_lock(const Store& store, std::string_view name) { store.work_locks().release(store, name); }

}  // namespace zu::runtime
