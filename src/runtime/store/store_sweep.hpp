#pragma once
// The store sweep: removes what dead writers left under one store root once it is provably abandoned:
// temporary files older than an hour, claim markers older than a minute that nobody holds, work locks
// nobody holds with their work folders, and work folders without a lock that are older than an hour.
// Under `work/` it touches only `.<name>.claim`, `<name>.lock` and `<name>-<digits>` for work names,
// so a cache setting that points at a user's folder costs nothing. It reports nothing and never fails.

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/util/unique_fd.hpp"

namespace zu::runtime {

class Store;

// Sweeps the store root; ages are measured against `now`.
void walk_store(const Store& store);
void walk_store(const Store& store, std::chrono::system_clock::time_point now);

// Whether the entry's modification time (links not followed) lies strictly more than `age` before
// `now`. Unreadable times and times in the future are never old.
bool is_older_than(const std::filesystem::path& path, std::chrono::seconds age,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Opens an existing file for reading and writing (never creating it) and takes its exclusive lock
// without blocking; nothing when it cannot be opened or someone holds the lock.
std::optional<core::UniqueFd> try_lock_existing(const std::filesystem::path& path);

// Removes a folder with everything in it, walking by descriptors so that no link is ever followed (a
// link inside is removed itself), and giving a folder its owner's bits when it refuses the removal of
// an entry. A link at the path itself is removed as a link; a plain file there is ENOTDIR.
std::error_code remove_tree_forced(const std::filesystem::path& path);

}  // namespace zu::runtime
