#pragma once
// The verbs that look after a running project service: `status` reports it, `stop` asks it to stop and
// waits for its lock to be released, `logs` prints the end of the background service's log.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"

namespace zu::cli {

inline constexpr const char* kLinesRange = "--lines must be from 1 to 10000";
inline constexpr const char* kLogNotRegular = "service log must be a regular local file";
inline constexpr const char* kChangedWhileStopping = "ZU service changed while stopping; retry status";
inline constexpr const char* kStopUnfinished = "ZU accepted stop but has not finished shutting down; retry status";
inline constexpr std::size_t kLogWindow = 1024 * 1024;

// 0 running, 1 any other state.
VerbResult status_verb(ServiceArgs args);
// 0 stopped (already, or within the deadline), 1 unavailable or incompatible (nothing sent). A service
// that holds its lock but does not answer is ended by signal.
VerbResult stop_verb(ServiceArgs args, std::chrono::milliseconds deadline = std::chrono::seconds(10));
VerbResult logs_verb(LogsArgs args);

// The last `lines` lines of a log window, each decoded lossily; `cut` drops the window's first line,
// which may be a piece of a longer one. A final line feed adds no empty line.
std::vector<std::string> log_tail(std::string_view window, bool cut, std::size_t lines);

}  // namespace zu::cli
