#include "providers/wire/request_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/unique_fd.hpp"

namespace zu::providers {

namespace {

std::string no_bytes(std::string_view label) { return std::string(label) + " has no bytes to send"; }

}  // namespace

bool is_file_marker(const core::JsonValue& value) {
  if (!value.is_object() || value.as_object().size() != 1) return false;
  const core::JsonValue* file = value.find("file");
  return file != nullptr && file->is_text();
}

std::expected<const RequestFile*, std::string> request_file_bytes(const CallView& call, const core::JsonValue* member,
                                                                  std::string_view label) {
  if (member == nullptr || !is_file_marker(*member)) return std::unexpected(no_bytes(label));
  const RequestFile* file = call.file(member->find("file")->as_text());
  if (file == nullptr) return std::unexpected(no_bytes(label));
  return file;
}

std::expected<std::string, std::string> read_request_file(const RequestFile& file, std::string_view label) {
  core::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(no_bytes(label));
  std::string bytes;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(no_bytes(label));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.empty()) return std::unexpected(no_bytes(label));
  return bytes;
}

}  // namespace zu::providers
