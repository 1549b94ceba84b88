#pragma once
// Reading a file that must be a regular file, checked on the descriptor that is read.

#include <expected>
#include <filesystem>
#include <string>

namespace zu::core {

// The bytes of a regular file (links followed), or the bare reason: "no such file", "permission
// denied", "not a file" or the system's own wording.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace zu::core
