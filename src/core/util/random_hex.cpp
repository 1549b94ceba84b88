/*
 * Fills a buffer from getrandom and hands it to hex_text.
 */
#include "core/util/random_hex.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "core/json/sha256.hpp"

namespace zu::core {

std::expected<std::string, std::error_code> random_hex(std::size_t bytes) {
  std::vector<unsigned char> drawn(bytes);
  std::size_t have = 0;
  while (have < bytes) {
    ssize_t n = ::getrandom(drawn.data() + have, bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // getrandom may give fewer bytes than asked, so the next call continues behind those already
    // drawn.
    have += static_cast<std::size_t>(n);
  }
  return hex_text(drawn.data(), bytes);
}

}  // namespace zu::core
