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

VerbResult reroll_verb(RerollArgs args);
VerbResult pick_verb(PickArgs args);
// `takes list` and `takes mv`.
VerbResult takes_verb(TakesArgs args);

}  // namespace zu::cli
