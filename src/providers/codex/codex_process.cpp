/*
 * Starts Codex commands as children in groups of their own and follows each one to its reaping.
 * spawn_codex turns a request framed by codex_command into a CodexChild with a registered group.
 * From there stop_codex_child ends it in stages, or, for a listing, its output is read to the end
 * under a time limit. Both rely on CodexChild::wait, which sleeps on a process descriptor instead
 * of polling.
 */
#include "providers/codex/codex_process.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"

namespace zu::providers {

namespace asio = boost::asio;
namespace fs = std::filesystem;

core::SpawnRequest codex_command(const fs::path& program, std::vector<std::string> arguments, const fs::path& folder) {
  core::SpawnRequest request;
  request.argv.reserve(arguments.size() + 1);
  request.argv.push_back(program.string());
  for (auto& a : arguments) request.argv.push_back(std::move(a));
  request.env = core::environment_without(std::vector<std::string>(kCodexScrubbed.begin(), kCodexScrubbed.end()));
  request.cwd = folder.string();
  request.stdin_mode = core::StdioMode::Pipe;
  request.stdout_mode = core::StdioMode::Pipe;
  // Nobody here reads the child's error output, and a pipe left unread could fill and block it.
  request.stderr_mode = core::StdioMode::Null;
  request.register_group = false;  // the Codex registry, not the node hosts'
  return request;
}

std::expected<OwnedFolder, std::string> OwnedFolder::create() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  // mkdtemp replaces the six X in place, so the string must be writable and holds the real path
  // afterwards.
  std::string pattern = (base / "zezuv-ud-codex-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::system_category().message(errno));
  return OwnedFolder(fs::path(pattern));
}

// The folder held so far is deleted before the new path is taken. Emptying the other owner keeps
// its destructor from deleting the folder that has just moved.
OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// Runs from the destructor, so errors are dropped. The path is cleared even when removal failed,
// and an empty path, as in a moved-from owner, means there is nothing to delete.
void OwnedFolder::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

// The first try_reap answers at once for a child that has already ended. Otherwise the coroutine
// waits on a duplicate descriptor, which the stream descriptor closes when it goes. The outcome of
// that wait is ignored because the second try_reap decides whether there is a status.
asio::awaitable<std::optional<int>> CodexChild::wait() {
  const core::ChildExitView child = child_.exit_view();
  if (!child) co_return std::nullopt;
  if (auto s = child.try_reap()) co_return s;
  const int fd = child.duplicate_pidfd();
  if (fd < 0) co_return std::nullopt;
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
  // Readable once the child has ended.
  auto [ec] = co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  co_return child.try_reap();
}

// Each stage runs only if the one before it did not see the child end. With both limits at 2 s, a
// child that ignores SIGTERM gets SIGKILL after about 4 s.
asio::awaitable<void> stop_codex_child(CodexChild& child, CodexStopLimits limits) {
  auto ended_within = [&child](std::chrono::nanoseconds limit) -> asio::awaitable<bool> {
    auto won = co_await runtime::race(runtime::RaceOrder::Fixed, child.wait(), runtime::sleep_for(limit));
    // Winning the race is not enough: wait also finishes with no status when waiting is
    // impossible, and the stop must then go on to the next signal.
    co_return won.index() == 0 && std::get<0>(won).has_value();
  };
  bool ended = co_await ended_within(limits.exit_wait);
  if (!ended) {
    child.terminate_group();
    ended = co_await ended_within(limits.term_wait);
  }
  if (!ended) {
    child.kill();
    (void)co_await child.wait();
  }
  child.release_group();
}

// Success hands back two owners: the CodexChild for the process and its group, and the
// ChildProcess for the pipe ends. The caller needs both to talk to the child and to end it.
std::expected<std::pair<CodexChild, core::ChildProcess>, CodexSpawnError> spawn_codex(core::ChildGroupRegistry& registry,
                                                                                      const core::SpawnRequest& request) {
  auto spawned = core::spawn_child(request);
  if (!spawned) {
    const std::error_code& e = spawned.error();
    if (e == std::errc::no_such_file_or_directory) return std::unexpected(CodexSpawnError{CodexSpawnError::Missing, e.message()});
    return std::unexpected(CodexSpawnError{CodexSpawnError::Other, e.message()});
  }
  core::ChildProcess process = std::move(*spawned);
  switch (register_codex_child(registry, process)) {
    case CodexRegistration::Recorded: {
      CodexChild child(process.pid, &registry);
      return std::pair<CodexChild, core::ChildProcess>(std::move(child), std::move(process));
    }
    case CodexRegistration::NotRecorded:
    case CodexRegistration::Refused:
      break;
  }
  // Its group has had SIGKILL already; the record reaps it.
  { CodexChild gone(process.pid, nullptr); }
  return std::unexpected(CodexSpawnError{CodexSpawnError::Stopping, {}});
}

namespace {

// Reads to end of file before waiting, because a child blocked on a full pipe could not exit.
asio::awaitable<std::optional<std::string>> read_listing(CodexChild& child, core::UniqueFd& out, std::size_t max_output) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, out.release());
  std::string collected;
  std::array<char, 8192> buffer;
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    collected.append(buffer.data(), n);
    // Checked after each piece, so the text can pass the limit by at most one 8192-byte buffer
    // before the listing is given up. Exactly max_output bytes still pass.
    if (collected.size() > max_output) co_return std::nullopt;
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  auto status = co_await child.wait();
  // Death by signal or a non-zero exit voids the output, even if it arrived in full.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) co_return std::nullopt;
  co_return collected;
}

}  // namespace

asio::awaitable<std::optional<std::string>> run_codex_listing(core::ChildGroupRegistry& registry, core::SpawnRequest request,
                                                              std::chrono::nanoseconds limit, std::size_t max_output) {
  auto spawned = spawn_codex(registry, request);
  if (!spawned) co_return std::nullopt;
  CodexChild child = std::move(spawned->first);
  core::UniqueFd out = std::move(spawned->second.stdout_fd);
  spawned->second.stdin_fd.reset();  // the listing reads nothing
  auto won = co_await runtime::race(runtime::RaceOrder::Fixed, read_listing(child, out, max_output), runtime::sleep_for(limit));
  std::optional<std::string> result;
  if (won.index() == 0) result = std::move(std::get<0>(won));
  // After a timeout, an overflow or a read error the child may still be running. Its group is
  // killed before the child is reaped, while the group id cannot yet belong to others, and the
  // last wait keeps it from staying a zombie.
  if (!child.try_reap()) {
    child.release_group();
    child.kill();
    (void)co_await child.wait();
  }
  co_return result;
}

}  // namespace zu::providers
