/*
 * Reads a regular file into a string through one descriptor: it opens the file, checks type and
 * size on that descriptor, then reads to the end. Failures come back as std::error_code, holding
 * either errno or one of the two refusals of the category defined here.
 */
#include "runtime/store/read_whole.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/open_retrying.hpp"
#include "core/util/read_to_end.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::runtime {

namespace {

class StoreReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zu-store-read"; }
  std::string message(int value) const override {
    switch (static_cast<StoreReadErrc>(value)) {
      case StoreReadErrc::not_a_file: return "not a regular file";
      case StoreReadErrc::too_large: return "too large to read";
    }
    return "unknown store read error";
  }
};

}  // namespace

std::error_code make_error_code(StoreReadErrc e) {
  // Error categories compare by address, so one static object serves every code; a second instance
  // would make equal codes differ.
  static const StoreReadCategory category;
  return {static_cast<int>(e), category};
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  return read_whole_file(path.c_str(), limit);
}

std::expected<std::string, std::error_code> read_whole_file(const char* path, std::size_t limit) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, so that the type check
  // below can refuse it.
  core::UniqueFd fd(core::open_retrying(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(make_error_code(StoreReadErrc::not_a_file));
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(StoreReadErrc::not_a_file));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(make_error_code(StoreReadErrc::too_large));
  auto bytes = core::read_to_end_sized(fd.get(), static_cast<std::uint64_t>(st.st_size), limit);
  // fstat tells only the size at that moment. A file that grew since can yield more and is refused
  // here, while exactly limit bytes pass.
  if (bytes && bytes->size() > limit) return std::unexpected(make_error_code(StoreReadErrc::too_large));
  return bytes;
}

}  // namespace zu::runtime
