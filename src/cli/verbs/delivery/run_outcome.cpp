/*
 * Builds the report of a finished run as text lines and returns them, leaving the output to the
 * caller. The alias table from run_folder_aliases is handed to print_run_outcome, which passes
 * failure and stop reasons through rewrite_reason so that folders in them read relative to the
 * project.
 */
#include "cli/verbs/delivery/run_outcome.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cli/print/print.hpp"
#include "core/util/path_eq.hpp"
#include "core/util/path_normalization.hpp"
#include "core/util/path_text.hpp"
#include "runtime/paths/work_paths.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

std::vector<FolderAlias> run_folder_aliases(const fs::path& project_root, const fs::path& store_root,
                                            const fs::path& planning_root) {
  std::vector<FolderAlias> aliases{{project_root.native(), "."}};
  auto add = [&](const fs::path& folder) {
    // The root already has its entry, and an empty folder would give an alias with no text to look
    // for. With root /p, store /p and planning /q the table holds two entries, for /p and /q.
    if (folder.empty() || core::path_eq(folder, project_root)) return;
    for (const auto& a : aliases)
      if (core::path_eq(fs::path(a.folder), folder)) return;
    aliases.push_back({folder.native(), runtime::relative_path(folder, project_root)});
  };
  add(store_root);
  add(planning_root);
  return aliases;
}

std::string rewrite_reason(std::string text, const std::vector<FolderAlias>& aliases) {
  std::vector<runtime::FolderDisplay> pairs;
  pairs.reserve(aliases.size());
  for (const auto& a : aliases) pairs.emplace_back(a.folder, a.shown);
  return runtime::replace_folder_paths(text, std::move(pairs));
}

std::vector<std::string> print_run_outcome(const std::string& folder_shown, const std::optional<std::string>& stand_in,
                                           const OutcomeFacts& outcome, const std::vector<FolderAlias>& aliases) {
  std::vector<std::string> lines;
  lines.push_back(format_label_row("run", folder_shown));
  if (stand_in) lines.push_back(format_label_row("stand-in", *stand_in));
  // ok wins over incomplete, so "failed" is printed only when both flags are false.
  const char* word = outcome.ok ? "ok" : outcome.incomplete ? "incomplete" : "failed";
  lines.push_back(format_label_row("result", fmt::format("{}   spent {}", word, core::format_micros(outcome.charged))));
  for (const auto& f : outcome.failed) {
    lines.push_back(format_label_row(
        "failed", fmt::format("{}: {}", f.id, rewrite_reason(f.reason.value_or("no reason recorded"), aliases))));
  }
  if (outcome.stopped) lines.push_back(format_label_row("stopped", rewrite_reason(*outcome.stopped, aliases)));
  return lines;
}

}  // namespace zu::cli
