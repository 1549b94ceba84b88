/*
 * Writes an answer's body piece by piece to a file that has no name in the folder, and can read it
 * back. Creation opens the file and makes the folder only if the first try finds it missing; the
 * descriptor then belongs to the sink, and a byte count grows with every write.
 */
#include "providers/transport/spool_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/error/error_record.hpp"

namespace zu::providers {

namespace {

std::string errno_text(int e = errno) { return core::io_error_text(std::error_code(e, std::system_category())); }

int open_unnamed(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These three errors are taken to mean that O_TMPFILE is not supported; any other, such as
  // ENOENT, goes back to create, which acts on it.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // No O_TMPFILE here: a fresh name, removed before anything is written to it.
  std::string pattern = folder + "/.zu-spool-XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fd;
  if (::unlink(pattern.c_str()) != 0) {
    // close may change errno, and the caller reads it to word the failure.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<std::shared_ptr<SpoolFileSink>, std::string> SpoolFileSink::create(const std::string& folder) {
  int fd = open_unnamed(folder);
  if (fd < 0 && errno == ENOENT) {
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) return std::unexpected(core::io_error_text(made));
    fd = open_unnamed(folder);
  }
  if (fd < 0) return std::unexpected(errno_text());
  return std::shared_ptr<SpoolFileSink>(new SpoolFileSink(core::UniqueFd(fd)));
}

bool SpoolFileSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::expected<std::string, std::string> SpoolFileSink::read_all() const {
  std::string out(size_, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // pread leaves the file offset alone, so a later write still lands at the end.
    ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::io_error_text(std::error_code(errno, std::system_category())));
    // The file ended before size_ bytes; the result is cut to what was read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace zu::providers
