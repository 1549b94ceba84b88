/*
 * Answers questions about a finished scan in which a run is named by its position in the vector.
 * The picks come first: runs_held_by_picks yields holders and unreadable takes files, and
 * picks_blocking_removal weighs both against the selected positions. The two need the same vector,
 * unchanged in between, or the positions point at other runs. The remaining functions gather
 * digests, word refusals and follow links between records.
 */
#include "cli/verbs/removal_checks.hpp"

#include <fmt/format.h>

#include "cli/print/print.hpp"
#include "cli/verbs/run_names.hpp"
#include "core/json/utf8.hpp"
#include "core/project/takes_file.hpp"
#include "core/util/path_eq.hpp"
#include "runtime/store/read_whole.hpp"

namespace zu::cli {

namespace fs = std::filesystem;

std::optional<std::size_t> list_has_path(const std::vector<ScannedRun>& entries, const fs::path& path) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].path.native() == path.native() || core::path_eq(entries[i].path, path)) return i;
  return std::nullopt;
}

HeldPicks runs_held_by_picks(const std::vector<ScannedRun>& entries, const fs::path& project_root) {
  HeldPicks held;
  std::map<std::string, std::optional<core::TakesMap>> takes_files;  // by text; none when unreadable
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const ScannedRun& entry = entries[position];
    if (entry.kind != ScanKind::run || !entry.summary || entry.summary->stand_in || !entry.summary->takes_file) continue;
    const std::string& text = *entry.summary->takes_file;
    auto known = takes_files.find(text);
    if (known == takes_files.end()) {
      fs::path path = project_root;
      // Appends the text part by part: "a/b" adds a, then b. Joined in one go, a text with a
      // leading slash would replace the project root instead of landing below it.
      for (std::size_t at = 0;;) {
        std::size_t end = text.find('/', at);
        path /= text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos) break;
        at = end + 1;
      }
      auto read = core::read_takes(path, text);
      known = takes_files.emplace(text, read ? std::optional<core::TakesMap>(std::move(*read)) : std::nullopt).first;
    }
    if (!known->second) {
      held.unreadable[position] = text;
      continue;
    }
    for (const auto& [step, choice] : *known->second) {
      if (!choice.result) continue;
      auto digest = find_take_digest(entry.summary->events, step, choice.take);
      // Naming the takes file is not enough to hold a pick: the digest found in this run's own
      // events must equal the recorded one.
      if (digest && *digest == *choice.result) held.holders[{text, step}].push_back(position);
    }
  }
  return held;
}

PickBlocks picks_blocking_removal(const PickHolders& holders, const UnreadableTakes& unreadable,
                                  const std::set<std::size_t>& selected, const std::vector<ScannedRun>& entries) {
  PickBlocks blocks;
  for (const auto& [position, takes_file] : unreadable) blocks[position].emplace_back(takes_file, std::string());
  if (selected.empty()) return blocks;
  for (const auto& [key, positions] : holders) {
    if (positions.empty()) continue;
    bool all_selected = true;
    // One holder outside the selection is enough to keep the pick, so the selected ones may then
    // go.
    for (std::size_t p : positions) all_selected = all_selected && selected.count(p) > 0;
    if (!all_selected) continue;
    std::size_t keep = positions.front();
    // Dereferences the summary unchecked, which relies on runs_held_by_picks listing only entries
    // that have one. The times are compared as text.
    auto created = [&](std::size_t p) -> const std::string& { return entries[p].summary->created_at; };
    for (std::size_t p : positions)
      if (created(p) >= created(keep)) keep = p;
    blocks[keep].push_back(key);
  }
  return blocks;
}

std::optional<PruneRefusal> collect_run_digests(const fs::path& folder, std::string_view file_name,
                                                std::set<std::string>& digests, const fs::path& base) {
  auto bytes = runtime::read_whole_file(folder / file_name);
  std::string error;
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    error = core::os_error_text(bytes.error());
  } else if (!core::is_utf8(*bytes)) {
    error = "it is not UTF-8 text";
  }
  if (!error.empty())
    return PruneRefusal{"unreadable_run", fmt::format("{}: {}: {}", display_path(folder, base), file_name, error)};
  // Reached only after a full, valid read, so a refusal leaves the caller's set as it was.
  for (std::string& digest : scan_digests(*bytes)) digests.insert(std::move(digest));
  return std::nullopt;
}

PruneRefusal unreadable_store_finding(const fs::path& entry, std::string_view error, const fs::path& base) {
  return {"unreadable_store", fmt::format("{}: {}", display_path(entry, base), error)};
}

PruneRefusal unreadable_store_finding(const fs::path& entry, std::error_code error, const fs::path& base) {
  return unreadable_store_finding(entry, core::os_error_text(error), base);
}

// Uses up the stack, which is empty on return. Texts already in `visited` are not expanded again,
// so one set can serve several calls.
void walk_path_links(const PathLinks& links, std::vector<std::string>& stack, std::set<std::string>& visited) {
  while (!stack.empty()) {
    std::string text = std::move(stack.back());
    stack.pop_back();
    // The test comes before the links are followed, which ends cycles: with a to b and b to a, the
    // second a is dropped here.
    if (!visited.insert(text).second) continue;
    if (auto it = links.find(text); it != links.end())
      for (const std::string& next : it->second) stack.push_back(next);
  }
}

}  // namespace zu::cli
