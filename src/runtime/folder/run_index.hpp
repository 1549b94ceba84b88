#pragma once
// The project's index of its run folders, wherever they lie: `.zu/runs` under the project root, one
// small JSON file per recorded folder named by the SHA-256 of the folder's path relative to the root.
// Entries are published whole by a hard link and never rewritten, so recording needs no lock; only
// removal is serialised, by `.zu/runs/lock`.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/util/unique_fd.hpp"
#include "runtime/folder/io_error.hpp"
#include "runtime/store/cache_lock.hpp"

namespace zu::runtime {

// The largest file that counts as an index entry.
inline constexpr std::uint64_t kMaxIndexEntryBytes = 65'536;

// <root>/.zu/runs
std::filesystem::path runs_index_path(const std::filesystem::path& root);
// "<sha256_hex(relative)>.json"
std::string run_index_entry_name(std::string_view relative);

// The target relative to the base, compared component by component ("." for the base itself), else
// the target's own text. "the run folder's path is not UTF-8" (invalid input) when the text is not.
IoResult<std::string> run_relative_path(const std::filesystem::path& base, const std::filesystem::path& target);

// Records the folder (by its canonical path) in the index of the project at `root`, which must be
// canonical. An entry already there stays as it is.
IoResult<void> record_run_in_index(const std::filesystem::path& root, const std::filesystem::path& folder);
// The same for a canonical path taken as it is, whether or not anything is there yet: a folder about
// to be moved to that path is recorded before it moves.
IoResult<void> record_run_path_in_index(const std::filesystem::path& root, const std::filesystem::path& canonical);
// Removes the folder's entry: whether there was one. The folder must be canonical.
IoResult<bool> remove_run_index_entry(const std::filesystem::path& root, const std::filesystem::path& folder);
// The folders of every entry, in listing order; "{}/{} is not a run index entry" (invalid data,
// ".zu/runs" and the file name) for a file named like an entry that is not one.
IoResult<std::vector<std::filesystem::path>> list_run_index(const std::filesystem::path& root);
// The index lock, held until the file is closed. When another process holds it, the note "waiting for
// another zezuv-ud runs remove to finish" goes out first, then this waits without a time limit.
IoResult<core::UniqueFd> lock_runs_index(const std::filesystem::path& root, const NoteSink& notes = stderr_note_sink());

// Whether the index of the project at `root` records the folder (its path relative to the root taken
// as given): a regular file of at most 65,536 bytes, one JSON document whose `folder` is that text.
// Every failure answers false.
bool run_index_records_folder(const std::filesystem::path& folder, const std::filesystem::path& root);
// The nearest of the folder itself and its parents whose index records it, else the fallback root
// when its index does; the folder should be canonical.
std::optional<std::filesystem::path> find_ancestor(const std::filesystem::path& folder,
                                                   const std::filesystem::path& fallback);

}  // namespace zu::runtime
