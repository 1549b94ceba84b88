#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/error/error_record.hpp"
#include "core/facts/facts.hpp"
#include "core/value/value.hpp"

namespace zu::core {
namespace {

std::string cannot_read(const FileRef& file, std::string_view why) {
  return fmt::format("cannot read {}: {}", file.name, why);
}

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<JsonObject, std::string> file_value_facts(const FileRef& file) {
  if (!file.path) return std::unexpected(fmt::format("{} has no local copy", file.name));
  auto opened = OpenFile::open_read(*file.path);
  if (!opened) return std::unexpected(cannot_read(file, io_error_text(opened.error())));
  auto facts = file_facts(std::move(*opened), file.kind);
  if (!facts) {
    // An I/O error's text is already in the system's own words; a format refusal stands as it is.
    if (facts.error().is_io()) return std::unexpected(cannot_read(file, facts.error().message));
    return std::unexpected(std::move(facts.error().message));
  }
  return std::move(*facts);
}

std::expected<std::string, std::string> read_file_value(const FileRef& file) {
  if (!file.path) return std::unexpected(fmt::format("{} has no local copy", file.name));
  const int fd = ::open(file.path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(cannot_read(file, io_error_text(last_error())));
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(cannot_read(file, io_error_text(error)));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace zu::core
