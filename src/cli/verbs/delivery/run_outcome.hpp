#pragma once
// The lines a finished run prints: its folder, its stand-in, the result with the amount spent, the
// failed steps and why the run stopped, with project folders in reasons shown relative to the project.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/money/money.hpp"

namespace zu::cli {

// An absolute folder and how reasons show it.
struct FolderAlias {
  std::string folder;
  std::string shown;
};

// The project root as "."; the store's root and the planning project's root relative to the project
// root, each only when it is another folder (compared by components).
std::vector<FolderAlias> run_folder_aliases(const std::filesystem::path& project_root,
                                            const std::filesystem::path& store_root,
                                            const std::filesystem::path& planning_root);

// Every alias folder that stands as a whole path replaced by its shown text, the longest first.
std::string rewrite_reason(std::string text, const std::vector<FolderAlias>& aliases);

struct FailedStep {
  std::string id;
  std::optional<std::string> reason;
};

// What the outcome lines read of a finished run.
struct OutcomeFacts {
  bool ok = false;
  bool incomplete = false;
  core::Usd charged{};
  std::vector<FailedStep> failed;
  std::optional<std::string> stopped;
};

std::vector<std::string> print_run_outcome(const std::string& folder_shown, const std::optional<std::string>& stand_in,
                                           const OutcomeFacts& outcome, const std::vector<FolderAlias>& aliases);

}  // namespace zu::cli
