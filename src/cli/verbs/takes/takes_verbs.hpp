#pragma once
// `reroll`, `pick` and `takes`: the workflow's takes file edited from a run folder, so that the next run of the
// workflow draws the next take of a step or keeps one of its takes, and the file's entries listed or moved. Nothing is run; after writing, the
// "next" line says how to run the workflow again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"
#include "core/json/json.hpp"
#include "core/project/takes_file.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::cli {

// A takes file and the name messages give it.
struct TakesLocation {
  std::filesystem::path path;
  std::string name;
};

struct RunTakesContext {
  std::filesystem::path folder;
  std::string workflow_id;
  TakesLocation takes;
  std::optional<std::filesystem::path> project_root;  // the project whose run index records the run
  core::JsonValue plan;
};

core::Result<RunTakesContext> resolve_run_for_takes(std::string_view run, const std::filesystem::path& cwd);
// Prints the refusal and answers true for a stand-in run.
bool refuse_stand_in_run(const RunTakesContext& context, std::string_view run);
// The plan has an instance at the path, or a node_ event names it.
bool run_has_step(const core::JsonValue& plan, const std::vector<core::JsonValue>& events, std::string_view step);
// 1 to 1000, or "a take is a whole number, not <text>", "a take is 1 or more", "a take is at most 1000".
core::Result<std::uint32_t> parse_take(std::string_view text);
// The largest take the run's node_started events of the step drew; none when it never started.
std::optional<std::uint32_t> latest_take(const std::vector<core::JsonValue>& events, std::string_view step);
core::Result<void> save_takes_file(const TakesLocation& location, const core::TakesMap& takes);
// The takes file's own lock, `.<name>.lock` beside it, held while it is read, changed and written, so
// that every edit that says it succeeded is in the file. A takes file that is there but is not a regular
// file (a link, a folder) is refused, "<name> is not a regular file": it would be replaced.
core::Result<core::UniqueFd> lock_takes_file(const TakesLocation& location);

// The takes file of a workflow file or id (never a builder): beside the workflow file when that file
// lies in the loaded project, else in the project root.
core::Result<TakesLocation> takes_file_for_target(std::string_view target, const std::filesystem::path& cwd);

VerbResult reroll_verb(RerollArgs args);
VerbResult pick_verb(PickArgs args);
// `takes list` and `takes mv`.
VerbResult takes_verb(TakesArgs args);

}  // namespace zu::cli
