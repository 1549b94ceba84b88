#pragma once
// A viewer in the foreground: a plan document, else a recorded run folder, served on a runtime of its
// own until the server fails. The viewer handles no signal: Ctrl-C ends the program.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"

namespace zu::cli {

inline constexpr const char* kViewerHint = "Press Ctrl-C to stop the viewer.";
inline constexpr const char* kViewNeedsSource = "view needs a workflow target, --run DIRECTORY, or --plan FILE";

// Prints the address and the hint, opens the browser with `opener` when `open`, then serves. Returns
// only with an error: the runtime ("viewer runtime"), the check or the start ("viewer"), the output
// ("viewer output") or the server ("viewer server").
core::Result<void> view_block_on(std::optional<core::JsonValue> plan, std::optional<std::filesystem::path> run,
                                 std::uint16_t port, bool open, const std::string& opener = "xdg-open");

}  // namespace zu::cli
