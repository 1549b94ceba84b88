/*
 * Shows, stops and reads the log of a project's background service. Each verb opens the service
 * project first and works from its service folder, which holds the descriptor, the lock and the
 * log. Stopping starts from one probe: a service that answers is asked over HTTP, one that holds
 * its lock silently is signalled. In both cases the released lock, not the answer or the signal,
 * proves the end.
 */
#include "cli/verbs/service/service_verbs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <deque>
#include <thread>

#include "cli/print/print.hpp"
#include "cli/verbs/service/service_project.hpp"
#include "core/text/lossy_utf8.hpp"
#include "core/util/pidfd.hpp"
#include "viewer/service/service_client.hpp"
#include "viewer/service/service_state.hpp"

namespace zu::cli {

namespace {

using Clock = std::chrono::steady_clock;

bool status_state_is(const core::JsonValue& status, std::string_view state) {
  const core::JsonValue* s = status.find("state");
  return s && s->is_text() && s->as_text() == state;
}

// The result points into the object or at a shared null, so the object must outlive it.
const core::JsonValue& member_or_null(const core::JsonValue& object, std::string_view key) {
  static const core::JsonValue null;
  const core::JsonValue* v = object.find(key);
  return v ? *v : null;
}

core::ErrorRecord io_labelled(std::string_view label, int e) {
  return core::io_error_with_path(label, {e, std::system_category()});
}

}  // namespace

// The exit status is 0 only for "running"; other states are printed and give 1.
VerbResult status_verb(ServiceArgs args) {
  ZU_TRY(opened, open_service_project(args.project));
  core::JsonValue status = viewer::probe_service(opened.local);
  ZU_TRY_VOID(viewer::print_probed_state(opened.local, status, args.json, viewer::service_secret(opened.local).value_or("")));
  return status_state_is(status, "running") ? 0 : 1;
}

namespace {

bool signal_process(int pidfd, int signal) {
  // ESRCH counts as success: the process has already exited, which is what stopping wants. After a
  // real failure errno is left for the caller to report.
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 || errno == ESRCH;
}

// Waits until no process holds the lock, or the time is up; false then.
core::Result<bool> lock_freed(const viewer::LocalProject& local, Clock::time_point until) {
  // The lock is looked at before the clock, so even a deadline already past gets one check.
  // Polling every 50 ms can overrun the deadline by about one sleep.
  for (;;) {
    auto held = viewer::service_lock_held(local.service_dir);
    if (!held) return std::unexpected(labelled_io("service lock", held.error()));
    if (*held == viewer::ServiceLock::Free) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A service that holds its lock but does not answer over HTTP is ended by signal: the process its
// descriptor names, once the system shows that very process holding the lock (a process descriptor
// keeps the pid from naming another meanwhile). A stopped process is continued so that it takes the
// terminate signal; one that still holds the lock halfway to the deadline is killed.
VerbResult stop_without_answer(const viewer::LocalProject& local, const core::JsonValue& status, bool json,
                               std::chrono::milliseconds deadline) {
  auto descriptor = viewer::read_service_state_file(local.service_dir / viewer::kDescriptorFile);
  const core::JsonValue* pid = descriptor ? descriptor->find("pid") : nullptr;
  std::optional<core::UniqueFd> process;
  // Linux keeps pids below 4194304 (1 << 22), so 4194303 is the largest accepted; the bounds also
  // keep the cast to pid_t exact. An unreadable descriptor or a failed open leaves `process`
  // empty, and nothing is signalled.
  if (pid && pid->is_u64() && pid->as_u64() > 0 && pid->as_u64() < (1u << 22)) {
    if (auto opened = core::open_pidfd(static_cast<pid_t>(pid->as_u64()))) process = std::move(*opened);
  }
  // The lock is checked after the process descriptor is open. The other way round, the pid could
  // pass the check, exit and be reused before it was opened. `process` is set only when `pid` is
  // valid, so the dereference holds.
  if (!process || !viewer::holds_service_lock(static_cast<pid_t>(pid->as_u64()), local.service_dir)) {
    ZU_TRY_VOID(viewer::print_probed_state(local, status, json));
    return 1;
  }
  const auto began = Clock::now();
  // SIGTERM goes first, so it is already pending when SIGCONT wakes a stopped process.
  if (!signal_process(process->get(), SIGTERM) || !signal_process(process->get(), SIGCONT))
    return std::unexpected(io_labelled("service stop", errno));
  // Both waits count from `began`: with a deadline of 10 s, SIGKILL follows after 5 s and the
  // second wait ends at 10 s, not 15 s.
  ZU_TRY(ended, lock_freed(local, began + deadline / 2));
  if (!ended) {
    if (!signal_process(process->get(), SIGKILL)) return std::unexpected(io_labelled("service stop", errno));
    ZU_TRY(killed, lock_freed(local, began + deadline));
    if (!killed) return core::fail(core::ErrorClass::Io, kStopUnfinished);
  }
  ZU_TRY_VOID(viewer::print_service_state(viewer::service_status_document(local.project_id, "stopped"), json));
  return 0;
}

}  // namespace

// Returns 0 when the service was already stopped or has released its lock, 1 after printing a
// state that stopping cannot act on, and an error when a step fails or time runs out.
VerbResult stop_verb(ServiceArgs args, std::chrono::milliseconds deadline) {
  ZU_TRY(opened, open_service_project(args.project));
  const viewer::LocalProject& local = opened.local;
  core::JsonValue status = viewer::probe_service(local);
  if (status_state_is(status, "stopped")) {
    ZU_TRY_VOID(viewer::print_service_state(status, args.json));
    return 0;
  }
  if (viewer::held_without_answer(local, status)) return stop_without_answer(local, status, args.json, deadline);
  if (!status_state_is(status, "running")) {
    ZU_TRY_VOID(viewer::print_service_state(status, args.json));
    return 1;
  }
  auto descriptor = viewer::read_service_state_file(local.service_dir / viewer::kDescriptorFile);
  if (!descriptor) return std::unexpected(labelled_io("service descriptor", descriptor.error()));
  // A service that replaced the probed one in between never gets the request.
  for (std::string_view member : {"instance_id", "project_id"})
    if (!(member_or_null(*descriptor, member) == member_or_null(status, member)))
      return core::fail(core::ErrorClass::Io, kChangedWhileStopping);
  // Only a failed request ends the verb here; the content of the answer is not looked at. The
  // deadline starts after the answer, so the request's own time is not counted in it.
  auto answer = viewer::service_request(*descriptor, "POST", "/api/service/stop");
  if (!answer) return std::unexpected(labelled_io("service stop", answer.error()));

  // Stopped means the process has let go of the lock, not that the descriptor is gone.
  ZU_TRY(ended, lock_freed(local, Clock::now() + deadline));
  if (!ended) return core::fail(core::ErrorClass::Io, kStopUnfinished);
  ZU_TRY_VOID(viewer::print_service_state(viewer::service_status_document(local.project_id, "stopped"), args.json));
  return 0;
}

// The last `lines` lines of the window, with "\n" or "\r\n" removed. For "b\nc\r\nd", cut, the
// lines are b, c and d: asking for 5 gives c and d, asking for 1 gives d. A final newline adds no
// empty line.
std::vector<std::string> log_tail(std::string_view window, bool cut, std::size_t lines) {
  std::vector<std::string_view> all;
  std::size_t start = 0;
  while (start < window.size()) {
    std::size_t end = window.find('\n', start);
    if (end == std::string_view::npos) {
      all.push_back(window.substr(start));
      break;
    }
    std::string_view line = window.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    all.push_back(line);
    start = end + 1;
  }
  // A cut window may begin inside a line, so its first piece is dropped, even if it happens to be
  // whole.
  std::size_t first = cut && !all.empty() ? 1 : 0;
  // `first` never exceeds the size, so the unsigned subtraction cannot wrap.
  if (all.size() - first > lines) first = all.size() - lines;
  std::vector<std::string> out;
  out.reserve(all.size() - first);
  for (std::size_t i = first; i < all.size(); ++i) out.push_back(core::lossy_utf8(all[i]));
  return out;
}

VerbResult logs_verb(LogsArgs args) {
  if (args.lines < 1 || args.lines > 10000) return core::fail(core::ErrorClass::Command, kLinesRange);
  ZU_TRY(opened, open_service_project(args.project));
  const std::filesystem::path path = opened.local.service_dir / viewer::kLogFile;
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) return 0;  // no background service has logged yet
  struct stat own {};
  // stat follows symbolic links and lstat does not, so a link to a regular file gets this far and
  // is then refused as not regular. O_NOFOLLOW below makes open fail if the path becomes a link in
  // between.
  if (::lstat(path.c_str(), &own) != 0) return std::unexpected(io_labelled("service log", errno));
  if (!S_ISREG(own.st_mode)) return core::fail(core::ErrorClass::Io, kLogNotRegular);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(io_labelled("service log", errno));
  core::UniqueFd file(fd);
  struct stat opened_stat {};
  // The size comes from the open file, so it belongs to the file being read; lines appended later
  // are not shown.
  if (::fstat(fd, &opened_stat) != 0) return std::unexpected(io_labelled("service log", errno));
  const auto size = static_cast<std::size_t>(opened_stat.st_size);
  const bool cut = size > kLogWindow;
  // A log 10 bytes longer than the window is read from offset 10; one of exactly the window's size
  // is read whole and not cut.
  const off_t from = cut ? static_cast<off_t>(size - kLogWindow) : 0;
  std::string window(std::min(size, kLogWindow), '\0');
  std::size_t got = 0;
  while (got < window.size()) {
    ssize_t n = ::pread(fd, window.data() + got, window.size() - got, from + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_labelled("service log", errno));
    }
    // The file became shorter since fstat; the resize below drops the unread zero bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  window.resize(got);
  std::string text;
  for (const std::string& line : log_tail(window, cut, args.lines)) text.append(line).append("\n");
  // Through the common writer: a reader that has gone (`logs | head`) ends the verb quietly.
  write_stdout(text);
  return 0;
}

}  // namespace zu::cli
