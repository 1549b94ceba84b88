#pragma once
// Reading a file that must be a regular file, checked on the descriptor that is read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

namespace zu::core {

// The most bytes of a document the user names (a project, workflow, inputs, route table or saved
// plan file), so that a device or a runaway file is refused before memory fills.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{16} << 20;

// The bytes of a regular file (links followed), or the bare reason: "no such file", "permission
// denied", "not a file", "larger than N MiB" (over `max_bytes`) or the system's own wording. A
// pipe or device is refused without being read.
std::expected<std::string, std::string> read_regular_file(
    const std::filesystem::path& path, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// "larger than N MiB", or "larger than N bytes" for a limit that is no whole number of MiB.
std::string larger_than_text(std::uint64_t max_bytes);

}  // namespace zu::core
