#pragma once
// Whole-file reads for the store's readers and the run-folder checks above them: one open, one size
// hint, reads until the end. The file must be a regular file itself: a symbolic link is not followed and
// a pipe or device is refused without being waited on, since what is read is the program's own state.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

namespace zu::runtime {

// The two refusals made here rather than by the operating system.
enum class StoreReadErrc : int {
  not_a_file = 1,  // "not a regular file": a link, a pipe, a device or a folder
  too_large = 2,   // "too large to read": past the bound the caller reads to
};
std::error_code make_error_code(StoreReadErrc e);

// The most bytes of a result, call or job record: as much as one event line, which carries the same
// outputs and facts.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 20;

// Interrupted reads are repeated; a file of more than `limit` bytes is refused by its size, and one
// that grows past it while it is read stops there.
std::expected<std::string, std::error_code> read_whole_file(
    const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());
// The same for a path given as text, read without making a path of it.
std::expected<std::string, std::error_code> read_whole_file(
    const char* path, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace zu::runtime

template <>
struct std::is_error_code_enum<zu::runtime::StoreReadErrc> : std::true_type {};
