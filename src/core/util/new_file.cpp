#include "core/util/new_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace zu::core {

namespace {

// As open_new_file, inside an open folder.
std::expected<UniqueFd, std::error_code> open_new_file_at(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return UniqueFd(fd);
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_new_file(const std::filesystem::path& path) {
  return open_new_file_at(AT_FDCWD, path.c_str());
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // glibc 2.36 declares renameat2, but the system call is the same on every kernel that has it.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return {errno, std::system_category()};
  return {};
}

}  // namespace zu::core
