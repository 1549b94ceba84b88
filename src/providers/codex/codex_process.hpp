#pragma once
// The Codex program as a child process: finding it, the frame of every command line we start (its
// scrubbed environment, pipes, own group), the record of one running child with its group in the
// Codex registry, and the bounded MCP listing. A child's end is learnt through its process descriptor
// and `waitid(WNOWAIT)`, so its group is killed while the leader is still a zombie and the group id
// cannot have been reused by then.

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/util/environment.hpp"
#include "core/util/owned_child.hpp"
#include "core/util/spawn.hpp"
#include "core/util/unique_fd.hpp"
#include "providers/codex/codex_children.hpp"
#include "providers/codex/codex_locate.hpp"
#include "providers/keys/provider_table.hpp"

namespace zu::providers {

// The account settings Codex would otherwise read as its own.
inline constexpr std::array<std::string_view, 5> kCodexAccountVariables = {
    "CODEX_API_KEY", "OPENAI_ORG_ID", "OPENAI_ORGANIZATION", "OPENAI_PROJECT", "OPENAI_PROJECT_ID"};

// The provider variables, then the account settings, that never reach Codex, in removal order.
inline constexpr std::array<std::string_view, kProviderVariables.size() + kCodexAccountVariables.size()>
    kCodexScrubbed = [] {
      std::array<std::string_view, kProviderVariables.size() + kCodexAccountVariables.size()> all{};
      std::ranges::copy(kCodexAccountVariables, std::ranges::copy(kProviderVariables, all.begin()).out);
      return all;
    }();

// Program, arguments and working folder; our environment less the scrubbed variables; stdin and
// stdout on pipes, stderr on /dev/null; a group of its own, listed by the caller in the Codex registry.
core::SpawnRequest codex_command(const std::filesystem::path& program, std::vector<std::string> arguments,
                                 const std::filesystem::path& folder);

// A folder "zezuv-ud-codex-XXXXXX" (0700) in the temporary folder, removed with its contents when the
// owner lets go of it.
class OwnedFolder {
 public:
  static std::expected<OwnedFolder, std::string> create();
  OwnedFolder() = default;
  OwnedFolder(OwnedFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedFolder& operator=(OwnedFolder&& other) noexcept;
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  ~OwnedFolder() { remove(); }

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit OwnedFolder(std::filesystem::path p) : path_(std::move(p)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

// One spawned Codex child, its group listed in `registry` (not ours to kill when that is null). Dropped
// while the child runs: the group and the child get SIGKILL and a background thread reaps it.
class CodexChild {
 public:
  CodexChild(pid_t pid, core::ChildGroupRegistry* registry) : child_(pid, registry) {}

  pid_t pid() const { return child_.pid(); }
  // Reaps the child if it has ended (its group killed first); its raw status then.
  std::optional<int> try_reap() { return child_.try_reap(); }
  // Completes once the child has been reaped; none when waiting is impossible.
  boost::asio::awaitable<std::optional<int>> wait();
  // SIGTERM to the whole group, while the group is still ours.
  void terminate_group() { child_.terminate_group(); }
  // SIGKILL to the child alone, unless it was reaped.
  void kill() { child_.kill(); }
  // Forgets the group in the registry and kills it (once).
  void release_group() { child_.release_group(); }
  bool group_held() const { return child_.group_held(); }

 private:
  core::OwnedChild child_;
};

struct CodexStopLimits {
  std::chrono::nanoseconds exit_wait = std::chrono::seconds(2);
  std::chrono::nanoseconds term_wait = std::chrono::seconds(2);
};

// Waits for the exit, then SIGTERM to the group and waits again, then SIGKILL and an unbounded wait;
// the group is killed at the end whatever happened. Errors are ignored.
boost::asio::awaitable<void> stop_codex_child(CodexChild& child, CodexStopLimits limits);

// Starts a command and registers its group in the registry; the registry's refusal reads
// "the command is stopping". A missing program gives errc::no_such_file_or_directory.
struct CodexSpawnError {
  enum Kind : unsigned char { Missing, Other, Stopping } kind;
  std::string system_text;
};
std::expected<std::pair<CodexChild, core::ChildProcess>, CodexSpawnError> spawn_codex(core::ChildGroupRegistry& registry,
                                                                                      const core::SpawnRequest& request);

// "mcp list --json" under the fixed switches: its standard output when it exits 0 within the limit
// with at most `max_output` bytes, else nothing. The child is killed and reaped on every way out,
// the dropped call included.
boost::asio::awaitable<std::optional<std::string>> run_codex_listing(core::ChildGroupRegistry& registry,
                                                                     core::SpawnRequest request,
                                                                     std::chrono::nanoseconds limit,
                                                                     std::size_t max_output);

}  // namespace zu::providers
