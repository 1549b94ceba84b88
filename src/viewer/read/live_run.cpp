#include "viewer/read/live_run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/util/file_locks.hpp"
#include "viewer/read/file_digests.hpp"
#include "viewer/read/run_file.hpp"

namespace zu::viewer {

bool run_lock_held(const std::filesystem::path& folder) {
  auto lock = open_run_file(folder, "run.lock");
  // A folder without a lock file has no invocation (a copy, an export); one that cannot be opened
  // may still have one.
  if (!lock) return !lock.error().not_found();
  struct stat st {};
  if (::fstat(lock->get(), &st) != 0) return true;
  if (const std::optional<bool> held = core::flock_held_on(st.st_dev, st.st_ino)) return *held;
  // Without the kernel's table, a shared lock asked for without waiting and let go of at once.
  int rc;
  do {
    rc = ::flock(lock->get(), LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return true;
  (void)::flock(lock->get(), LOCK_UN);
  return false;
}

void mark_stopped_run(RunDocument& document, bool lock_held) {
  if (lock_held || document.state != "unfinished") return;
  document.state = std::string(kStoppedRunState);
  for (ViewNode& node : document.nodes) {
    if (node.state != "running" && node.state != "waiting") continue;
    node.state = "failed";
    node.open_waits.clear();
    node.waiting_for.reset();
    node.waiting_since.reset();
    node.error = std::string(kStoppedError);
    node.interrupted = true;
  }
}

std::string run_records_tag(const std::filesystem::path& folder, bool lock_held, std::string_view route_base) {
  std::string identity = fmt::format("zu-run-records-v1\n{}\n{}\n", lock_held ? "held" : "free", route_base);
  for (std::string_view name : {"plan.json", "events.jsonl"}) {
    auto file = open_run_file(folder, name);
    struct stat st {};
    if (!file || ::fstat(file->get(), &st) != 0) {
      identity += "none\n";
      continue;
    }
    const FileIdentity id = file_identity(st);
    identity += fmt::format("{}:{}:{}:{}.{}:{}.{}\n", id.device, id.inode, id.size, id.modified.tv_sec,
                            id.modified.tv_nsec, id.changed.tv_sec, id.changed.tv_nsec);
  }
  return "\"" + core::sha256_hex(identity).substr(0, 32) + "\"";
}

}  // namespace zu::viewer
