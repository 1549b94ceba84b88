#include "runtime/store/read_whole.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/read_to_end.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::runtime {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  return read_whole_file(path.c_str());
}

std::expected<std::string, std::error_code> read_whole_file(const char* path) {
  core::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
  return core::read_to_end(fd.get());
}

}  // namespace zu::runtime
