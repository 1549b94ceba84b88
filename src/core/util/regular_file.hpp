#pragma once
// Reading a file that must be a regular file, checked on the descriptor that is read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "core/util/unique_fd.hpp"

namespace zu::core {

// The most bytes of a document the user names (a project, workflow, inputs, route table or saved
// plan file), so that a device or a runaway file is refused before memory fills.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{16} << 20;

// The bytes of a regular file (links followed), or the bare reason: "no such file", "permission
// denied", "not a file", "larger than N MiB" (over `max_bytes`) or the system's own wording. A
// pipe or device is refused without being read.
std::expected<std::string, std::string> read_regular_file(
    const std::filesystem::path& path, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// The file opened for reading, without blocking, once the descriptor is checked to be a regular file;
// the reasons are those above.
std::expected<UniqueFd, std::string> open_regular_file(const std::filesystem::path& path);

// The bytes of a file already open (its offset at the start), for a caller that opens by rules of its
// own; the descriptor stays open.
std::expected<std::string, std::string> read_open_regular_file(
    int fd, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// A regular file read once from start to end: its SHA-256 (hex) and length, and its bytes when there
// are no more than `keep_up_to` of them. Memory does not grow with the file.
struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::string> bytes;
};
// The reasons are those of `read_regular_file`.
std::expected<FileDigest, std::string> digest_regular_file(const std::filesystem::path& path,
                                                           std::uint64_t keep_up_to = 0);

// What tells that a file's content changed without reading it: a rewrite, an append or a cut moves
// one of these.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file, the last component not followed; none for anything else.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// "larger than N MiB", or "larger than N bytes" for a limit that is no whole number of MiB.
std::string larger_than_text(std::uint64_t max_bytes);

}  // namespace zu::core
