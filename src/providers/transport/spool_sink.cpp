#include "providers/transport/spool_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/error/error_record.hpp"

namespace zu::providers {

std::expected<std::shared_ptr<SpoolFileSink>, std::string> SpoolFileSink::create(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(core::io_error_text(std::error_code(errno, std::system_category())));
  return std::shared_ptr<SpoolFileSink>(new SpoolFileSink(core::UniqueFd(fd)));
}

bool SpoolFileSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::expected<std::string, std::string> SpoolFileSink::read_all() const {
  std::string out(size_, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::io_error_text(std::error_code(errno, std::system_category())));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace zu::providers
