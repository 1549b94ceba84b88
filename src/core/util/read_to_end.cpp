/*
 * Runs one read loop that passes pieces to a callback; the two string functions append those
 * pieces to a buffer sized beforehand. The file size is a hint for that buffer and for skipping
 * the last empty read, and 0 switches both uses off.
 */
#include "core/util/read_to_end.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zu::core {

std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t limit) {
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  return read_to_end_sized(fd, sized ? static_cast<std::uint64_t>(st.st_size) : 0, limit);
}

std::expected<std::string, std::error_code> read_to_end_sized(int fd, std::uint64_t size, std::size_t limit) {
  // The largest limit stays as it is, since adding 1 would wrap to 0 and nothing would be read.
  const std::size_t most = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::string out;
  if (size > 0) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, most)));
  auto read = read_in_pieces(fd, size, most, [&](std::string_view piece) { out.append(piece); });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<std::uint64_t, std::error_code> read_in_pieces(int fd, std::uint64_t size, std::uint64_t most,
                                                             const std::function<void(std::string_view)>& take) {
  char buffer[65536];
  std::uint64_t count = 0;
  while (count < most) {
    // The last request shrinks to what is left, so `count` cannot pass `most`.
    const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, most - count));
    const ssize_t n = ::read(fd, buffer, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    // The view points into `buffer`, which the next read overwrites: `take` must copy what it
    // wants to keep.
    take(std::string_view(buffer, static_cast<std::size_t>(n)));
    count += static_cast<std::uint64_t>(n);
    // A file read short just at the size its status gave has ended there: the read that would say so
    // is spared.
    if (size > 0 && static_cast<std::size_t>(n) < asked && count == size) break;
  }
  return count;
}

}  // namespace zu::core
