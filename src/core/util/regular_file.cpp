#include "core/util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error/error_record.hpp"
#include "core/util/read_to_end.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<std::string, std::string> read_regular_file(const fs::path& path) {
  // Opened first and checked through the descriptor, so the file read is the file checked.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    std::error_code failure = last_error();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::unexpected("not a file");
    return std::unexpected(io_error_text(failure));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_text(last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a file");
  auto bytes = read_to_end(fd.get());
  if (!bytes) return std::unexpected(io_error_text(bytes.error()));
  return std::move(*bytes);
}

}  // namespace zu::core
