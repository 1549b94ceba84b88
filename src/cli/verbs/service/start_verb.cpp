/*
 * Starts the project service, or finds the one already running, and tells the user where it
 * answers. The start verb settles the port, probes the project, and then either serves in this
 * process or launches a detached child that runs the same verb in its foreground form. Whoever
 * holds the flock on the lock file is the service, and losers of a race turn to the probed status
 * to find the winner. Launcher and child share no pipe: the launcher passes an attempt id in the
 * environment and learns the outcome from the probe, the child's exit and the log.
 */
#include "cli/verbs/service/start_verb.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "cli/engine/browser.hpp"
#include "cli/engine/engine.hpp"
#include "cli/print/display_text.hpp"
#include "cli/print/invoker.hpp"
#include "cli/print/print.hpp"
#include "core/json/json.hpp"
#include "core/text/lossy_utf8.hpp"
#include "core/util/child_groups.hpp"
#include "core/util/spawn.hpp"
#include "runtime/async/runtime.hpp"
#include "viewer/http/owner_gate.hpp"
#include "viewer/lib/run_observation.hpp"
#include "viewer/service/project_service.hpp"
#include "viewer/service/service_body_ops.hpp"
#include "viewer/service/service_client.hpp"
#include "viewer/service/service_state.hpp"

namespace zu::cli {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The child begins its attempt line with this name and find_attempt_cause searches for the same
// name, so both processes must arrive at the same answer here.
std::string_view program() { return program_name(current_invoker().value_or(Invoker::ZezuvUd)); }

core::ErrorRecord os_labelled(std::string_view label, int e) {
  return core::io_error_with_path(label, {e, std::system_category()});
}

// A status whose state is absent or not text matches no state at all, so callers fall through to
// their waiting or failing branch.
bool state_is(const core::JsonValue& status, std::string_view state) {
  const core::JsonValue* s = status.find("state");
  return s && s->is_text() && s->as_text() == state;
}

// An absent url gives an empty string, which never equals the expected one, so such a service is
// handled as if it ran on another port.
std::string url_of(const core::JsonValue& status) {
  const core::JsonValue* url = status.find("url");
  return url && url->is_text() ? url->as_text() : std::string();
}

// The default opener captures its own copy of the service folder, so the returned function does
// not depend on the project object staying alive.
std::function<void(std::string_view)> opener_of(const StartSettings& settings, const viewer::LocalProject& project) {
  if (settings.open_browser) return settings.open_browser;
  return [dir = project.service_dir](std::string_view url) { open_browser(std::string(url), "xdg-open", dir); };
}

// A running service on the expected port: its status printed, its url opened when asked.
core::Result<std::uint8_t> report_running(const viewer::LocalProject& project, const core::JsonValue& status,
                                          bool open, bool json, const StartSettings& settings) {
  // The address printed and opened carries the secret; without it the service answers nothing of the
  // project.
  const std::string secret = viewer::service_secret(project).value_or("");
  ZU_TRY_VOID(viewer::print_service_state(status, json, secret));
  if (open) opener_of(settings, project)(viewer::owner_url(url_of(status), secret));
  return std::uint8_t{0};
}

// An explicit port wins, then the remembered one, then the default. Zero is refused because
// callers compare a service's url with the one built from this port, and that must be known
// beforehand.
core::Result<std::uint16_t> chosen_port(const StartArgs& args, const viewer::LocalProject& project) {
  if (args.port) {
    if (*args.port == 0) return core::fail(core::ErrorClass::Command, kZeroPort);
    return *args.port;
  }
  auto settings = viewer::read_service_state_file(project.service_dir / viewer::kSettingsFile);
  if (!settings) {
    // Only a settings file that does not exist leads to the default, 8787. Any other read error is
    // reported, since falling back would ignore a port the user may have chosen earlier.
    const viewer::IoError& e = settings.error();
    if (e.kind == viewer::IoError::Kind::Os && e.code == std::errc::no_such_file_or_directory)
      return kDefaultServicePort;
    return std::unexpected(labelled_io("service settings", e));
  }
  std::optional<std::uint16_t> port = viewer::remembered_port(std::move(*settings));
  if (!port) return core::fail(core::ErrorClass::Command, kBadRememberedPort);
  return *port;
}

// Must agree with the launcher, which cuts the id to 16 characters. A variable of any other shape
// counts as no attempt, so the process behaves like a start from a terminal.
bool is_attempt_id(std::string_view text) { return text.size() == 16 && core::is_lower_hex(text); }

// Runs `work` on a thread of its own and waits for it at most `grace`; a late one is left to the exit.
void finish_within(std::function<void()> work, std::chrono::milliseconds grace) {
  // The promise is shared because the detached thread may still be running after this function has
  // returned, and it must not set a value on a destroyed local.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([work = std::move(work), done]() mutable {
    work();
    work = nullptr;  // what it holds goes before the caller is told, so the caller drops it last
    done->set_value();
  }).detach();
  // The result is ignored because both outcomes continue the same way. A future taken from a
  // promise does not block when destroyed, unlike one from std::async, so the grace really is the
  // upper limit.
  finished.wait_for(grace);
}

}  // namespace

// The list is built once and never freed, so the returned reference stays valid up to the end of
// the process. The last two names are hidden because the launcher adds its own values for them
// afterwards.
const std::vector<std::string>& service_hidden_variables() {
  static const std::vector<std::string>* names = [] {
    auto* all = new std::vector<std::string>(browser_hidden_variables());
    all->push_back("VELTO_ZU_DISABLE_DOTENV");
    all->push_back("VELTO_ZU_SERVICE_ATTEMPT");
    return all;
  }();
  return *names;
}

namespace {
// "http://127.0.0.1:<port>/".
std::string expected_service_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
}  // namespace

// Reads one window of the log, cuts it into lines and takes the first with this attempt's prefix.
// Any read failure gives none, which the launcher reports as a silent exit.
std::optional<std::string> find_attempt_cause(int log_fd, std::uint64_t offset, std::string_view attempt_id) {
  struct stat info {};
  if (::fstat(log_fd, &info) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The later of two starts wins: where this attempt began, or the last 65536 bytes. With a log of
  // 200000 bytes, offset 190000 is used as it is, while offset 0 becomes 134464.
  const std::uint64_t from = std::max(offset, size > kAttemptTail ? size - kAttemptTail : 0);
  std::string bytes(kAttemptTail, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    // A positional read leaves the descriptor's own file position alone. It may return less than
    // asked, so the loop goes on until the window is full or the file ends.
    ssize_t n = ::pread(log_fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  // The window can begin in the middle of a character and a child can write any bytes, so the text
  // is decoded lossily before it is searched.
  const std::string text = core::lossy_utf8(bytes);
  // The attempt id in the prefix keeps the line of an earlier or a concurrent start from being
  // taken for this one.
  const std::string prefix = std::string(program()) + ": attempt " + std::string(attempt_id) + ": ";
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(prefix)) continue;
    // Trimming comes after sanitizing, so blanks at the ends of the sanitized text go too.
    std::string cause = sanitize_display_text(line.substr(prefix.size()), kCauseLength);
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!cause.empty() && blank(cause.back())) cause.pop_back();
    std::size_t lead = 0;
    while (lead < cause.size() && blank(cause[lead])) ++lead;
    cause.erase(0, lead);
    // The first matching line decides: when its cause is empty the search ends, and later lines
    // are not tried.
    if (cause.empty()) return std::nullopt;
    return cause;
  }
  return std::nullopt;
}

namespace {
// With `json`, the "stopped" document with `cause` as one line first; then the failure itself.
core::Result<std::uint8_t> report_start_failure(std::string_view project_id, bool json, std::string_view cause,
                                                bool hint) {
  if (json) {
    core::JsonValue document = viewer::service_status_document(project_id, "stopped");
    document.as_object().emplace("cause", std::string(cause));
    ZU_TRY_VOID(viewer::print_service_state(document, true));
  }
  std::string message = "ZU service could not start: " + std::string(cause);
  // The hint is asked for when the cause is the launcher's own wording. When the child's line was
  // found, the message already holds what the log says.
  if (hint) message += "; inspect " + std::string(program()) + " logs";
  return core::fail(core::ErrorClass::Io, std::move(message));
}

// Takes the lock, draws the credentials, runs the service and gives the lock back. Nothing of the
// service is created before the lock is held, so two starts cannot both set one up.
core::Result<std::uint8_t> serve_foreground(const ServiceProject& opened, std::uint16_t port, const StartArgs& args,
                                            const StartSettings& settings) {
  const viewer::LocalProject& project = opened.local;
  auto lock = viewer::open_service_state_file(project.service_dir / viewer::kLockFile, false);
  if (!lock) return std::unexpected(labelled_io("service lock", lock.error()));
  const std::string expected = expected_service_url(port);
  const auto until = Clock::now() + settings.wait;
  for (;;) {
    // The lock is tried without blocking, so that between tries the holder can be probed and the
    // deadline checked.
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(os_labelled("service lock", errno));
    core::JsonValue status = viewer::probe_service(project);
    if (state_is(status, "running")) {
      // Another start on the same port won the race: it is the service.
      if (url_of(status) == expected) return report_running(project, status, args.open, args.json, settings);
      return core::fail(core::ErrorClass::Io, kOtherPort);
    }
    // An incompatible holder will not become usable by waiting, so it ends the loop at once. A
    // holder that is still starting or already leaving is retried until the deadline.
    if (state_is(status, "incompatible") || Clock::now() >= until)
      return core::fail(core::ErrorClass::Io, kForegroundOwned);
    std::this_thread::sleep_for(settings.poll);
  }

  auto instance = viewer::new_control_token();
  if (!instance) return std::unexpected(labelled_io("service identity", instance.error()));
  auto token = viewer::new_control_token();
  if (!token) return std::unexpected(labelled_io("service credential", token.error()));
  auto page_secret = viewer::keep_page_secret(project.service_dir);
  if (!page_secret) return std::unexpected(labelled_io("service page secret", page_secret.error()));
  // There are at least two workers, even when runtime_workers() answers 1.
  auto runtime = runtime::Runtime::start("zu-service", std::max<std::size_t>(2, runtime_workers()));
  if (!runtime) return std::unexpected(core::io_error_with_path("service runtime", runtime.error()));

  viewer::ServiceInputs inputs{project,     port,      std::move(*instance), std::move(*token),
                               std::move(*page_secret), args.open, args.json};
  // A background child's standard output is its log, which never holds a secret.
  const char* attempt = std::getenv("VELTO_ZU_SERVICE_ATTEMPT");
  inputs.print_address = !(attempt && is_attempt_id(attempt));
  auto ops = viewer::service_body_ops(opener_of(settings, project));
  // The result is kept rather than returned at once, because the runtime has to be shut down and
  // the lock released whether serving succeeded or failed.
  core::Result<void> served = viewer::run_project_service((*runtime)->executor(), inputs, ops,
                                                          viewer::run_folder_observation());
  // The grace is a deadline: a runtime that does not stop in time is left to the process's exit, and
  // the lock goes with the file below either way.
  std::shared_ptr<runtime::Runtime> shared(std::move(*runtime));
  // The work holds its own share of the runtime, so a shutdown that outlasts the grace still has a
  // live object to work on.
  finish_within([shared] { shared->shutdown(); }, viewer::kServiceGrace);
  // Released only after the shutdown or its grace, so that another start does not take over while
  // this runtime is still closing down.
  lock->reset();
  if (!served) return std::unexpected(std::move(served).error());
  return std::uint8_t{0};
}
}  // namespace

// Spawns the child with its output going to the log, then polls until one of four things is seen:
// the child answers, another service won, the child has exited with the lock free, or the time is
// up.
core::Result<std::uint8_t> launch_background_service(const viewer::LocalProject& project, std::uint16_t port, bool open,
                                                     bool json, const StartSettings& settings) {
  std::vector<std::string> argv = settings.command;
  if (argv.empty()) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(core::io_error_with_path("ZU executable", ec));
    // "." from the canonical root: the child's own project walk then tries exactly that folder.
    argv = {self.string(), "start", "--project", ".", "--port", std::to_string(port)};
  }
  const fs::path log_path = project.service_dir / viewer::kLogFile;
  auto log = viewer::open_service_state_file(log_path, true);
  if (!log) return std::unexpected(labelled_io("service log", log.error()));
  struct stat info {};
  if (::fstat(log->get(), &info) != 0) return std::unexpected(os_labelled("service log", errno));
  // The size before the child starts marks where its output begins, which keeps older lines out of
  // the search for a cause.
  std::uint64_t offset = static_cast<std::uint64_t>(info.st_size);
  // A log of exactly 1048576 bytes is kept and one byte more empties it. The offset must then
  // return to 0, or the search would begin beyond what the child writes.
  if (offset > kLogEmptiedAbove) {
    if (::ftruncate(log->get(), 0) != 0) return std::unexpected(os_labelled("service log", errno));
    offset = 0;
  }
  auto reader = viewer::open_service_state_file(log_path, false);
  if (!reader) return std::unexpected(labelled_io("service log", reader.error()));
  auto out = viewer::open_service_state_file(log_path, true);
  if (!out) return std::unexpected(labelled_io("service log", out.error()));
  auto attempt_token = viewer::new_control_token();
  if (!attempt_token) return std::unexpected(labelled_io("service attempt", attempt_token.error()));
  const std::string attempt = attempt_token->substr(0, 16);

  core::SpawnRequest request;
  request.argv = std::move(argv);
  request.cwd = project.root.string();
  request.stdin_mode = core::StdioMode::Null;
  request.stdout_mode = core::StdioMode::Given;
  request.stdout_fd = out->get();
  request.stderr_mode = core::StdioMode::Given;
  request.stderr_fd = log->get();
  // In a session of its own the child leads its process group, so its pid is also the group id and
  // the kills of -child below reach its descendants in that group.
  request.new_session = true;
  // Dropped first, then given once: a duplicate would let getenv read a stale attempt id.
  std::vector<std::string> env = core::environment_without(service_hidden_variables());
  env.push_back("VELTO_ZU_DISABLE_DOTENV=1");
  env.push_back("VELTO_ZU_SERVICE_ATTEMPT=" + attempt);
  request.env = std::move(env);
  auto spawned = core::spawn_child(request);
  if (!spawned) return std::unexpected(core::io_error_with_path("background ZU service", spawned.error()));
  const pid_t child = spawned->pid;
  // Listed while the launcher waits, so an interrupted launcher leaves no half-started service.
  if (!core::child_groups().add(child)) {
    ::kill(-child, SIGKILL);
    (void)core::wait_child(child);
    return core::fail(core::ErrorClass::Io, "background ZU service: the program is shutting down");
  }
  out->reset();
  bool exited = false;
  // The flag matters because a reaped pid can be given to an unrelated process, which a second
  // signal would then hit.
  auto kill_and_reap = [&] {
    if (!exited) {
      ::kill(-child, SIGKILL);
      (void)core::wait_child(child);
      exited = true;
    }
  };

  const std::string expected = expected_service_url(port);
  const auto until = Clock::now() + settings.wait;
  for (;;) {
    core::JsonValue status = viewer::probe_service(project);
    if (state_is(status, "running")) {
      if (url_of(status) != expected) {
        kill_and_reap();
        return core::fail(core::ErrorClass::Io, kOtherPort);
      }
      const core::JsonValue* pid = status.find("pid");
      // The pid proves that the answering service is this launcher's child and not that of another
      // start on the same port.
      if (pid && pid->is_u64() && pid->as_u64() == static_cast<std::uint64_t>(child)) {
        core::child_groups().remove(child);  // the service lives on after the launcher
        return report_running(project, status, open, json, settings);
      }
      // Another start's child is the service: ours goes, and the winner must not change meanwhile.
      if (!exited) {
        // ESRCH only means that the group has already gone. The child must still be reaped below.
        if (::kill(-child, SIGKILL) != 0 && errno != ESRCH)
          return std::unexpected(os_labelled("background ZU launcher", errno));
        auto reaped = core::wait_child(child);
        if (!reaped) return std::unexpected(reaped.error().with_prefix("background ZU launcher"));
        exited = true;
      }
      core::JsonValue again = viewer::probe_service(project);
      // The whole status is compared, so a winner that was replaced or changed while our child was
      // being ended is not reported as running.
      if (again == status) return report_running(project, again, open, json, settings);
      return core::fail(core::ErrorClass::Io, kChangedBeforeStartup);
    }
    if (!exited) {
      auto ended = core::poll_child(child);
      if (!ended) return std::unexpected(ended.error().with_prefix("background ZU service"));
      exited = ended->has_value();
    }
    if (exited) {
      // An exited child does not end the wait while someone holds the lock, since that may be a
      // rival service still coming up. A lock that cannot be examined counts as free.
      auto held = viewer::service_lock_held(project.service_dir);
      if (!held || *held == viewer::ServiceLock::Free) {
        if (auto cause = find_attempt_cause(reader->get(), offset, attempt))
          return report_start_failure(project.project_id, json, *cause, false);
        return report_start_failure(project.project_id, json, kSilentExitCause, true);
      }
    }
    // Checked after the probe and the exit check, so even a wait of zero looks once. The child is
    // ended before the failure is reported, so it cannot become ready afterwards.
    if (Clock::now() >= until) {
      kill_and_reap();
      return report_start_failure(project.project_id, json, kNotReadyCause, true);
    }
    std::this_thread::sleep_for(settings.poll);
  }
}

namespace {

// The port is settled before the probe, so a bad port is an error even when the service already
// runs.
core::Result<std::uint8_t> start_service(const StartArgs& args, const StartSettings& settings) {
  ZU_TRY(opened, open_service_project(args.project));
  ZU_TRY(port, chosen_port(args, opened.local));
  const std::string expected = expected_service_url(port);
  core::JsonValue status = viewer::probe_service(opened.local);
  const auto until = Clock::now() + settings.wait;
  // A service that holds the lock but does not answer yet is waited for.
  while (state_is(status, "unavailable") && Clock::now() < until) {
    // With the default settings this is at most about 200 sleeps of 50 ms. The first state other
    // than unavailable ends the loop.
    std::this_thread::sleep_for(settings.poll);
    status = viewer::probe_service(opened.local);
  }
  if (state_is(status, "running")) {
    if (url_of(status) != expected) return core::fail(core::ErrorClass::Io, kOtherPort);
    return report_running(opened.local, status, args.open, args.json, settings);
  }
  // This is only a snapshot. Another start can take the lock right after it, and both paths below
  // cope with losing that race.
  if (state_is(status, "stopped")) {
    if (args.background) return launch_background_service(opened.local, port, args.open, args.json, settings);
    return serve_foreground(opened, port, args, settings);
  }
  const std::string p(program());
  if (viewer::held_without_answer(opened.local, status))
    return core::fail(core::ErrorClass::Io, "the project service holds its lock but does not answer; stop it with " + p +
                                                " stop, then start it again");
  return core::fail(core::ErrorClass::Io, "the project service is unavailable or incompatible; inspect " + p +
                                               " status and " + p + " logs before retrying");
}

}  // namespace

VerbResult start_verb(StartArgs args, const StartSettings& settings) {
  auto started = start_service(args, settings);
  if (started) return *started;
  // The variable counts only for a foreground start. A launcher that happens to inherit it still
  // returns its error in the normal way.
  const char* attempt = std::getenv("VELTO_ZU_SERVICE_ATTEMPT");
  if (args.background || !attempt || !is_attempt_id(attempt)) return std::unexpected(std::move(started).error());
  // A background child: the launcher finds this line in service.log, which is standard error here.
  std::string line = std::string(program()) + ": attempt " + attempt + ": " + started.error().message + "\n";
  // Standard output and standard error share one log in the child, so buffered output is flushed
  // first to keep the order.
  std::fflush(stdout);
  std::string_view rest = line;
  while (!rest.empty()) {
    // A write may take only part of the line, so the rest is sent again. Any error but EINTR ends
    // the attempt, as there is nowhere left to report it.
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 2;
}

VerbResult start_verb(StartArgs args) { return start_verb(std::move(args), StartSettings{}); }

}  // namespace zu::cli
