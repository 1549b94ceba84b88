#pragma once
// The small rules the run-folder verbs and the runs scanner share: run names, plain relative paths,
// paths made canonical as far as they exist, digests found in text, and the digest of a take's file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"

namespace zu::cli {

// 1 to 64 ASCII letters, digits, "_" or "-", beginning with a letter or digit; otherwise "run names use
// 1–64 ASCII letters, digits, underscores or hyphens, beginning with a letter or digit", class Command.
core::Result<void> validate_run_name(std::string_view name);

// A non-empty relative path without a backslash and without empty, "." or ".." segments.
bool is_plain_relative_path(std::string_view text);

// The root joined with a "/"-separated relative text, segment by segment.
std::filesystem::path join_posix_path(const std::filesystem::path& root, std::string_view relative);

// The longest existing leading part made canonical, the missing rest appended as it was; the path as
// given when no leading part resolves.
std::filesystem::path canonicalize_existing_prefix(const std::filesystem::path& path);

// Every maximal run of exactly 64 characters of 0-9 and a-f, in order, repeats kept.
std::vector<std::string> scan_digests(std::string_view text);

// The digest of the first file output of the last `node_finished` record of the step's take (the last
// take number of its instance id); none when that record has no file output or there is no such record.
std::optional<std::string> find_take_digest(const std::vector<core::JsonValue>& events, std::string_view step,
                                            std::uint32_t take);

}  // namespace zu::cli
