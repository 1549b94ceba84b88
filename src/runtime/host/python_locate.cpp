/*
 * Picks an interpreter path for a project, and finds out what an interpreter is by running it with
 * a small script and reading the line it prints. A probe passes through the process-wide cache and
 * its lock, then a child whose output is drained while a timer races it, and last the line parser.
 * The child's cleanup hangs on a guard object, so a timeout, a failure and an abandoned wait all
 * end in the same kill and background reap. Judging the version is a separate step on the finished
 * probe.
 */
#include "runtime/host/python_locate.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <charconv>
#include <chrono>
#include <map>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text/lossy_utf8.hpp"
#include "core/util/background_reaper.hpp"
#include "core/util/child_groups.hpp"
#include "core/util/path_eq.hpp"
#include "core/util/pidfd.hpp"
#include "core/util/spawn.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"
#include "runtime/host/wording.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Limits what is kept, not what is read: collect_probe goes on draining past it, so a child that
// prints a lot does not block on a full pipe.
constexpr std::size_t kProbeOutputKept = 65536;

// The probe: no velto from the working folder, the package looked for without importing it.
constexpr const char* kProbeScript =
    "import sys\n"
    "if sys.path and sys.path[0] == '':\n"
    "    del sys.path[0]\n"
    "try:\n"
    "    import importlib.util\n"
    "    found = importlib.util.find_spec('velto') is not None\n"
    "except Exception:\n"
    "    found = False\n"
    "sys.stdout.write('zu-python %d.%d.%d %d\\n' % (sys.version_info[0], sys.version_info[1], "
    "sys.version_info[2], 1 if found else 0))\n";

bool names_regular_file(const fs::path& p) {
  std::error_code e;
  return fs::is_regular_file(p, e);  // follows links
}

bool is_probe_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// from_chars accepts no leading plus, so one is stripped first. The whole text must be digits that
// fit: "11rc1", "+" alone and 4294967296 all give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole map lives for the process; probes run one at a time under its lock.
struct ProbeCache {
  AsyncMutex lock;
  std::map<fs::path, PythonProbe> probes;
};
ProbeCache& probe_cache() {
  // Never deleted, so no static destructor takes the lock or the map away from code still running
  // at exit.
  static ProbeCache* cache = new ProbeCache;
  return *cache;
}

// The probe's child: killed with its group and reaped in the background unless it was seen to end.
struct ProbeChild {
  pid_t pid = -1;
  core::UniqueFd pidfd;
  bool registered = false;
  // Set once waitpid has collected the child, which ends the destructor's duty to kill and reap
  // it.
  bool reaped = false;
  ~ProbeChild() {
    if (pid <= 0) return;
    // Done for a collected child too, so the list does not keep a pid that the system may hand out
    // again.
    if (registered) core::child_groups().remove(pid);
    // A collected pid may already name another process, so it must not be signalled. Otherwise the
    // negative pid addresses the process group, and the second signal reaches the child even if no
    // such group exists.
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    core::reap_in_background(pid, std::move(pidfd));
  }
};

// Reads the output to its end, then awaits the exit, and returns the text only for exit code 0.
// The child is held by reference and must outlive this coroutine.
asio::awaitable<std::optional<std::string>> collect_probe(ProbeChild& child, core::UniqueFd output) {
  auto executor = co_await asio::this_coro::executor;
  std::string kept;
  {
    // Takes over the released descriptor and closes it at the end of this block.
    asio::posix::stream_descriptor out(executor, output.release());
    std::array<char, 4096> buffer;
    for (;;) {
      boost::system::error_code e;
      std::size_t n = co_await out.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, e));
      // An aborted read means the wait was cancelled, not that the output ended, so it is thrown
      // on instead of passing half an output to the parser. Other errors, end of file included,
      // just end the reading.
      if (e == asio::error::operation_aborted) throw boost::system::system_error(e);
      if (e || n == 0) break;
      if (kept.size() < kProbeOutputKept) kept.append(buffer.data(), std::min(n, kProbeOutputKept - kept.size()));
    }
  }
  if (!child.pidfd) co_return std::nullopt;
  // The stream descriptor closes what it is given, so it gets a duplicate and child.pidfd stays
  // usable for the destructor's reap. The 3 keeps the duplicate clear of the standard streams.
  asio::posix::stream_descriptor ended(executor, ::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 3));
  boost::system::error_code e;
  // A pidfd becomes readable when its process ends, so no thread blocks here.
  co_await ended.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, e));
  if (e == asio::error::operation_aborted) throw boost::system::system_error(e);
  int status = 0;
  pid_t got;
  do {
    // With WNOHANG a child that cannot be collected yet gives 0, which counts as no result and
    // leaves the reaping to the destructor.
    got = ::waitpid(child.pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != child.pid) co_return std::nullopt;
  child.reaped = true;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) co_return std::nullopt;
  co_return std::move(kept);
}

asio::awaitable<PythonProbe> spawn_python_probe(fs::path interpreter, std::chrono::nanoseconds limit) {
  core::SpawnRequest request;
  request.argv = {interpreter.string(), "-c", kProbeScript};
  request.stdin_mode = core::StdioMode::Null;
  request.stdout_mode = core::StdioMode::Pipe;
  request.stderr_mode = core::StdioMode::Null;  // read by nobody, so thrown away
  auto spawned = core::spawn_child(request);
  if (!spawned) {
    // Only a missing file gives PythonMissing; a refused permission, for one, gives
    // PythonUnusable.
    if (spawned.error() == std::errc::no_such_file_or_directory) co_return PythonMissing{};
    co_return PythonUnusable{};
  }
  // Declared before the race because collect_probe refers to it; from here on, leaving the
  // function in any way runs its cleanup.
  ProbeChild child;
  child.pid = spawned->pid;
  if (auto fd = core::open_pidfd(child.pid)) child.pidfd = std::move(*fd);
  child.registered = core::child_groups().add(child.pid);
  if (!child.registered) co_return PythonUnusable{};  // the command is ending
  auto won = co_await race(RaceOrder::Fixed, collect_probe(child, std::move(spawned->stdout_fd)), sleep_for(limit));
  // Index 1 is the timer. An empty first result means the child failed or its exit could not be
  // read.
  if (won.index() != 0 || !std::get<0>(won)) co_return PythonUnusable{};
  co_return parse_python_probe(core::lossy_utf8(*std::get<0>(won)));
}

}  // namespace

fs::path venv_python_path(const fs::path& folder) { return folder / ".venv" / "bin" / "python"; }

fs::path python_candidates(const fs::path& project_folder, const std::optional<fs::path>& second_root,
                           const core::EnvironmentSource& environment) {
  // Paths from the environment are returned without a look at the disk, while a .venv path counts
  // only if a regular file is there. A wrong setting therefore shows up in the probe, not here.
  if (auto chosen = environment.get("VELTO_ZU_PYTHON"); chosen && !chosen->empty()) return fs::path(*chosen);
  if (fs::path own = venv_python_path(project_folder); names_regular_file(own)) return own;
  if (second_root && !core::path_eq(*second_root, project_folder))
    if (fs::path other = venv_python_path(*second_root); names_regular_file(other)) return other;
  if (auto sdk = environment.get("VELTO_ZU_SDK_PYTHON"); sdk && !sdk->empty()) return fs::path(*sdk);
  return fs::path("python3");
}

PythonProbe parse_python_probe(std::string_view output) {
  std::string_view line;
  bool found_line = false;
  while (!output.empty()) {
    std::size_t lf = output.find('\n');
    // substr clamps a count of npos, so a last line without a newline is taken whole.
    std::string_view candidate = output.substr(0, lf);
    output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
    if (!candidate.empty() && candidate.back() == '\r') candidate.remove_suffix(1);
    if (std::all_of(candidate.begin(), candidate.end(), is_probe_blank)) continue;
    line = candidate;
    found_line = true;
    break;
  }
  if (!found_line) return PythonUnusable{};
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && is_probe_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_probe_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 3 || words[0] != "zu-python") return PythonUnusable{};
  std::uint32_t parts[3];
  std::string_view version = words[1];
  for (int k = 0; k < 3; ++k) {
    std::size_t dot = version.find('.');
    if (dot == std::string_view::npos && k < 2) return PythonUnusable{};
    auto n = parse_u32(version.substr(0, dot));
    if (!n) return PythonUnusable{};
    parts[k] = *n;
    version.remove_prefix(dot == std::string_view::npos ? version.size() : dot + 1);
  }
  if (words[2] != "1" && words[2] != "0") return PythonUnusable{};
  return PythonFound{words[2] == "1", parts[0], parts[1], parts[2]};
}

std::optional<std::string> check_python_version(const PythonProbe& probe, std::string_view python_label) {
  const auto* found = std::get_if<PythonFound>(&probe);
  if (!found) return std::nullopt;
  // 3.11.0 and 4.0.0 pass, 3.10.14 does not. Whether velto was found plays no part.
  if (found->major > 3 || (found->major == 3 && found->minor >= 11)) return std::nullopt;
  return std::string(python_label) + " is Python " + std::to_string(found->major) + "." + std::to_string(found->minor) +
         "." + std::to_string(found->patch) +
         "; ZU's node host needs Python 3.11 or later with velto: run uv sync or pip install velto in the project, "
         "or set VELTO_ZU_PYTHON";
}

asio::awaitable<PythonProbe> probe_python(fs::path interpreter, std::chrono::nanoseconds limit) {
  // Links and ".." are not resolved, so two spellings of one file are probed and cached
  // separately.
  fs::path key = absolute_path(interpreter);  // a bare name stays one, for PATH
  ProbeCache& cache = probe_cache();
  AsyncLock held = co_await cache.lock.lock();
  if (auto it = cache.probes.find(key); it != cache.probes.end()) co_return it->second;
  // The limit covers only this run, not the wait for the lock. A timeout is stored like any other
  // outcome, so a later call with a longer limit still gets PythonUnusable.
  PythonProbe probe = co_await spawn_python_probe(key, limit);
  cache.probes.emplace(key, probe);
  co_return probe;
}

asio::awaitable<std::optional<PythonProbe>> select_stop_or_locate(StopSignal stop, fs::path interpreter) {
  auto won = co_await race(RaceOrder::Fixed, wait_stopped(stop), probe_python(std::move(interpreter)));
  if (won.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(won));
}

}  // namespace zu::runtime
