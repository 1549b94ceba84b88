#pragma once
// The path texts the run driver, step execution and the run verb share: a folder and a name joined,
// one path seen from another without revealing anything outside their common part, and messages whose
// absolute folders are shown by short display texts. None of them can fail or touches a file.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zu::runtime {

// The name alone for an empty folder, the two texts for a folder ending in "/", else one "/" between.
std::string join_path_text(std::string_view folder, std::string_view name);

// The target seen from the base: ".." for each component of the base after their common part, then
// the target's rest, joined by "/"; "." when equal. Without a common component, the target's last
// component alone ("." when it has none).
std::string relative_path(const std::filesystem::path& target, const std::filesystem::path& base);

// A folder text and what a message shows instead of it.
using FolderDisplay = std::pair<std::string, std::string>;

// Every occurrence of a folder that stands as a whole path replaced by its display text, the longest
// folder first; a separator after it becomes "/", swallowed by a display of ".".
std::string replace_folder_paths(std::string_view message, std::vector<FolderDisplay> pairs);

// The message with the engine's folders shown from the project root: the root as ".", every other
// folder (the store's work folder among them) relative to it.
std::string resolve_work_paths(const std::filesystem::path& project_root,
                               const std::vector<std::filesystem::path>& folders, std::string_view message);

}  // namespace zu::runtime
