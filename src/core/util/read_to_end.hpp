#pragma once
// Reading an open file to its end: every byte, interrupted reads retried, whole or piece by piece.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace zu::core {

// The descriptor's bytes from its offset to its end; the buffer is sized once from the file's size
// when it has one. With a limit, reading stops after `limit` + 1 bytes, so a longer file shows as
// longer than the limit without being held whole. The descriptor stays open.
std::expected<std::string, std::error_code> read_to_end(
    int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());
// The same for a caller that has just taken the status of a regular file: `size` (0 for none) sizes
// the buffer in its place, and a read that comes back short just at `size` is taken as the end. A file
// that is longer or shorter than its size said is still read to its end.
std::expected<std::string, std::error_code> read_to_end_sized(int fd, std::uint64_t size, std::size_t limit);

// The one read loop under both: the bytes from the offset handed to `take` in pieces of at most 64 KiB,
// in order, until the end or until `most` bytes were read; `size` as above. The count read.
std::expected<std::uint64_t, std::error_code> read_in_pieces(int fd, std::uint64_t size, std::uint64_t most,
                                                             const std::function<void(std::string_view)>& take);

}  // namespace zu::core
