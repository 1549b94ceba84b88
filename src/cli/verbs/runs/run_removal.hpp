#pragma once
// The moves that take a run folder away, on descriptors: the folder is opened once without following
// a link, and everything after (the checks, the sizes, the rename to its staging name and the emptying)
// works relative to what was opened, so a folder swapped for a link meanwhile is never entered.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/util/unique_fd.hpp"

namespace zu::cli {

// A run folder and its parent, both opened without following links.
struct OpenedRunFolder {
  core::UniqueFd parent;
  core::UniqueFd folder;
  std::string name;  // the folder's name in its parent
};
// ENOTDIR or ELOOP when the path's last component is not a real folder.
std::expected<OpenedRunFolder, std::error_code> open_run_folder(const std::filesystem::path& folder);

// A path that reaches the opened folder itself, whatever its name is by now.
std::filesystem::path descriptor_path(int fd);

// Whether the entry `name` of the parent is the opened file (device and inode, links not followed).
bool is_entry_of(int parent, const std::string& name, int fd);

// The first top-level entry a run folder may not hold, in listing order: anything but files, views,
// outputs, run.lock, plan.json, .DS_Store, events.jsonl and store temporary names. None when the
// folder cannot be listed.
std::optional<std::string> find_foreign_entry(int folder);

struct RunFolderSizes {
  std::uint64_t freed = 0;
  std::uint64_t cache = 0;  // files whose other hard links lie outside the folder
};
// Every regular file counted once per inode, links never followed.
RunFolderSizes run_folder_sizes(int folder);

// Whether a sub-folder at any depth holds a plan.json or a run.lock that another process holds; below
// outputs, files and views a plan.json counts only beside a run.lock, as a placed file may take that name.
bool holds_nested_run(int folder);
bool holds_nested_run(const std::filesystem::path& folder);

// ".removing-" and 16 hexadecimal characters, new for every call.
std::string staging_name();

// Empties the staged folder, all but its run.lock: plan.json and events.jsonl first, then every
// other entry, folders with their whole tree. The errors met, as "<entry>: <error>".
std::vector<std::string> delete_staged_folder(int folder);

}  // namespace zu::cli
