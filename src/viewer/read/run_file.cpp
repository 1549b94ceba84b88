#include "viewer/read/run_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/util/read_to_end.hpp"
#include "runtime/observation/plan_file.hpp"

namespace zu::viewer {

namespace fs = std::filesystem;

namespace {

int retry_openat(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

IoError os_now() { return IoError::os_errno(errno); }

// Whether the folder is its own canonical form: absolute, and naming no link on the way.
bool is_canonical(const fs::path& folder) {
  if (!folder.is_absolute()) return false;
  // Into a buffer of our own: a fresh 4 KiB allocation for every file read makes the allocator
  // consolidate its free lists each time, a cost that grows with the heap.
  char real[PATH_MAX];
  return ::realpath(folder.c_str(), real) && folder.native() == real;
}

}  // namespace

IoError not_found_text(std::string_view text) {
  return {IoError::Kind::Other, std::make_error_code(std::errc::no_such_file_or_directory), std::string(text)};
}

bool is_refusal(const IoError& error) {
  return error.kind == IoError::Kind::Other && error.code == std::errc::no_such_file_or_directory;
}

IoResult<core::UniqueFd> open_run_file(const fs::path& folder, std::string_view relative) {
  std::vector<std::string> names;
  if (!relative.empty()) {
    if (relative.starts_with('/')) return std::unexpected(not_found_text(kOutsideRun));
    std::size_t at = 0;
    for (;;) {
      std::size_t end = relative.find('/', at);
      std::string_view piece = relative.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      // "a//b" and a final "/" are the same components to a path: empty pieces add nothing.
      if (piece == "." || piece == "..") return std::unexpected(not_found_text(kOutsideRun));
      if (!piece.empty()) names.emplace_back(piece);
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
  }
  if (names.empty()) return std::unexpected(not_found_text(kOutsideRun));

  int raw = retry_openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(os_now());
  core::UniqueFd dir(raw);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    struct stat st;
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_now());
    if (S_ISLNK(st.st_mode)) return std::unexpected(not_found_text(kSymlinkRefused));
    bool last = i + 1 == names.size();
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::os_errno(ENOTDIR));
      raw = retry_openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (raw < 0) {
        if (errno == ELOOP) return std::unexpected(not_found_text(kSymlinkRefused));
        return std::unexpected(os_now());
      }
      dir.reset(raw);
      continue;
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_found_text(kOutsideRun));
    raw = retry_openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) {
      if (errno == ELOOP) return std::unexpected(not_found_text(kSymlinkRefused));
      return std::unexpected(os_now());
    }
    core::UniqueFd file(raw);
    if (::fstat(file.get(), &st) != 0) return std::unexpected(os_now());
    // Swapped for something else between the look and the open.
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_found_text(kOutsideRun));
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Every folder was opened from its parent without following a link, so the file lies inside the
    // folder exactly when the folder was named by its canonical form.
    if (!is_canonical(folder)) return std::unexpected(not_found_text(kOutsideRun));
    return file;
  }
  return std::unexpected(not_found_text(kOutsideRun));
}

IoResult<fs::path> resolve_run_file(const fs::path& folder, std::string_view relative) {
  auto file = open_run_file(folder, relative);
  if (!file) return std::unexpected(std::move(file).error());
  fs::path joined = folder;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = relative.find('/', at);
    std::string_view piece = relative.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!piece.empty()) joined /= piece;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return joined;
}

IoResult<std::string> read_run_file(const fs::path& folder, std::string_view relative) {
  auto file = open_run_file(folder, relative);
  if (!file) return std::unexpected(std::move(file).error());
  auto bytes = core::read_to_end(file->get());
  if (!bytes) return std::unexpected(IoError::os(bytes.error()));
  return std::move(*bytes);
}

IoResult<std::string> read_run_file(const fs::path& folder, std::string_view relative, std::size_t max_bytes) {
  auto file = open_run_file(folder, relative);
  if (!file) return std::unexpected(std::move(file).error());
  auto bytes = core::read_to_end(file->get(), max_bytes);
  if (!bytes) return std::unexpected(IoError::os(bytes.error()));
  if (bytes->size() > max_bytes) return std::unexpected(IoError::os_errno(EFBIG));
  return std::move(*bytes);
}

IoResult<std::string> read_run_plan_file(const fs::path& folder) {
  auto file = open_run_file(folder, "plan.json");
  if (!file) return std::unexpected(std::move(file).error());
  auto bytes = runtime::read_plan_bytes(file->get());
  if (!bytes) return std::unexpected(IoError::invalid_data("plan.json: " + bytes.error()));
  return std::move(*bytes);
}

}  // namespace zu::viewer
