/*
 * Drains a view into a descriptor, dropping from its front whatever each write accepted; an empty
 * view succeeds without calling write.
 */
#include "core/util/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace zu::core {

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (n == 0) return {EIO, std::system_category()};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zu::core
