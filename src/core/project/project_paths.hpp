#pragma once
// The path operations every reader of project files shares: a path's normal form, its text relative
// to the project root, and digesting files that must be regular files inside the project (the generic
// path text and regular-file read come with it).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error_record.hpp"
#include "core/util/path_text.hpp"
#include "core/util/regular_file.hpp"

namespace zu::core {

// The real path of the longest existing leading part with the rest added lexically ("." dropped,
// ".." climbing from the real part); relative paths are taken from the working directory. Never fails.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// The POSIX text of `path` below `root`, both normalised (so a link inside the root that leads out of
// it is outside); the empty text for the root itself; none outside the root.
std::optional<std::string> project_relative_text(const std::filesystem::path& root,
                                                 const std::filesystem::path& path);

// The digest of the project file `text` names relative to `root`, read by streaming; none when the
// text is absolute, leads outside the root or names no regular file; an Io error "<text>: <reason>"
// when the file is there but cannot be read.
Result<std::optional<FileDigest>> digest_optional_project_file(const std::filesystem::path& root,
                                                               std::string_view text);

}  // namespace zu::core
