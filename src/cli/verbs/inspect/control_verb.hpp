#pragma once
// `cancel`, and what it shares with `inspect --control`: the choice of the run to control, which never
// falls back to a latest run, and the printing of a control result.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/cli/dispatch.hpp"
#include "cli/verbs/runs/named_runs.hpp"
#include "runtime/control/control_client.hpp"

namespace zu::cli {

// Whether the path names a folder, through a link too.
bool is_folder(const std::filesystem::path& path);

// The run folder to control, or the error result that ends the command.
using ControlTarget = std::variant<std::filesystem::path, runtime::ControlResult>;

ControlTarget select_control_target(std::string_view run, std::string_view operation,
                                    const std::optional<LookupDeadline>& deadline);

// The text lines of a result.
std::vector<std::string> control_result_lines(const runtime::ControlResult& result);

VerbResult cancel_verb(CancelArgs args);
// `inspect --control`.
VerbResult inspect_control(std::string_view run, bool json);

}  // namespace zu::cli
