#pragma once
// Creating without replacing: a new file opened for writing that fails when anything is already at
// the path (a dangling link included), and a rename that refuses to replace an existing entry.

#include <expected>
#include <filesystem>
#include <system_error>

#include "core/util/unique_fd.hpp"

namespace zu::core {

// Mode 0666 before the umask, close-on-exec, never through a link.
std::expected<UniqueFd, std::error_code> open_new_file(const std::filesystem::path& path);
// `renameat2` with RENAME_NOREPLACE: EEXIST when the target exists.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zu::core
