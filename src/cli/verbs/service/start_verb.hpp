#pragma once
// `start`: the project service in the foreground of the terminal, or launched as a detached background
// process that the launcher returns from only once the service has proved it is ready. The child's
// command, the deadlines and the browser are parameters so that each branch can be driven by tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"
#include "cli/verbs/service/service_project.hpp"

namespace zu::cli {

inline constexpr std::uint16_t kDefaultServicePort = 8787;
inline constexpr const char* kZeroPort =
    "start needs a fixed port from 1 to 65535; use --standalone for an available port";
inline constexpr const char* kBadRememberedPort = "invalid remembered service port; supply --port";
inline constexpr const char* kOtherPort = "ZU is already running on a different port; stop it before changing ports";
inline constexpr const char* kForegroundOwned =
    "another ZU service owns this project but is not compatible or ready; inspect status and logs";
inline constexpr const char* kChangedBeforeStartup = "ZU service changed before startup completed; retry status or start";
inline constexpr const char* kNotReadyCause = "the service did not become ready within 10 seconds";
inline constexpr const char* kSilentExitCause = "the service exited without reporting a cause";
inline constexpr std::size_t kLogEmptiedAbove = 1024 * 1024;
inline constexpr std::size_t kAttemptTail = 65536;
inline constexpr std::size_t kCauseLength = 500;

// The variables a background service never gets, in this order; then the two it is given.
const std::vector<std::string>& service_hidden_variables();

struct StartSettings {
  // The background child's argv; empty: this program's "start --project . --port N".
  std::vector<std::string> command;
  std::chrono::milliseconds wait{10000};  // every wait for a state change
  std::chrono::milliseconds poll{50};
  std::function<void(std::string_view url)> open_browser;  // the real opener when empty
};

// The cause a failed background child wrote to the log after `offset`: the first line that begins
// "<program>: attempt <id>: ", made safe for display and trimmed; none when absent or empty.
std::optional<std::string> find_attempt_cause(int log_fd, std::uint64_t offset, std::string_view attempt_id);

core::Result<std::uint8_t> launch_background_service(const viewer::LocalProject& project, std::uint16_t port, bool open,
                                                     bool json, const StartSettings& settings);

// The verb, with the attempt line written in place of the error for a background child.
VerbResult start_verb(StartArgs args, const StartSettings& settings);
VerbResult start_verb(StartArgs args);

}  // namespace zu::cli
