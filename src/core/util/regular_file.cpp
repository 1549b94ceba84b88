/*
 * Opens a path, confirms on the descriptor that it is a regular file, then reads it whole or
 * hashes it piece by piece. Reading and digesting share the opening step and pass the size from
 * fstat on to the loops of read_to_end. That size serves for early refusal and buffer sizes, while
 * the bytes that really arrive decide the result. Stamps are taken separately, from the path's
 * status alone.
 */
#include "core/util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error/error_record.hpp"
#include "core/json/sha256.hpp"
#include "core/util/read_to_end.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

// Must be called before any other call that could overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::string larger_than_text(std::uint64_t max_bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // 16777216 gives "16 MiB", 1048577 gives "1048577 bytes", and 0 stays "0 bytes".
  if (max_bytes >= kMiB && max_bytes % kMiB == 0)
    return "larger than " + std::to_string(max_bytes / kMiB) + " MiB";
  return "larger than " + std::to_string(max_bytes) + " bytes";
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Device and inode reveal another file renamed into place even when its size and time are the
  // same.
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_size,
                   st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::expected<UniqueFd, std::string> open_regular_file(const fs::path& path) {
  // Opened first and checked through the descriptor, so the file read is the file checked; without
  // blocking, so a FIFO is refused rather than waited on.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // Saved first, because the stat below may set errno itself.
    std::error_code failure = last_error();
    struct stat st;
    // Opening can fail just because the path is no regular file, as with a socket; that reason is
    // then given instead of the system's.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::unexpected("not a file");
    return std::unexpected(io_error_text(failure));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_text(last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a file");
  return fd;
}

std::expected<FileDigest, std::string> digest_regular_file(const fs::path& path, std::uint64_t keep_up_to) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened).error());
  struct stat st;
  if (::fstat(opened->get(), &st) != 0) return std::unexpected(io_error_text(last_error()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  ::posix_fadvise(opened->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 sha;
  std::optional<std::string> kept;
  // With `keep_up_to` 0 an empty file still qualifies and yields an empty string, not an absent
  // one.
  if (size <= keep_up_to) {
    kept.emplace();
    kept->reserve(static_cast<std::size_t>(size));
  }
  auto read = read_in_pieces(opened->get(), size, std::numeric_limits<std::uint64_t>::max(),
                             [&](std::string_view piece) {
                               sha.update(piece.data(), piece.size());
                               // Once dropped, the bytes stay dropped, but the hash above still
                               // takes every piece.
                               if (!kept) return;
                               // Grown past what its status said: the bytes are not kept after all.
                               if (kept->size() + piece.size() > keep_up_to) {
                                 kept.reset();
                               } else {
                                 kept->append(piece);
                               }
                             });
  if (!read) return std::unexpected(io_error_text(read.error()));
  // The length is the count of bytes hashed, which can differ from the size fstat gave.
  return FileDigest{sha.hex(), *read, std::move(kept)};
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened).error());
  // `opened` owns the descriptor and closes it only after the read has finished.
  return read_open_regular_file(opened->get(), max_bytes);
}

std::expected<std::string, std::string> read_open_regular_file(int fd, std::uint64_t max_bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error_text(last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(larger_than_text(max_bytes));
  // The size said may be stale (a file still growing, a kernel file that says 0): the read stops past
  // the limit all the same.
  auto bytes = read_to_end_sized(fd, static_cast<std::uint64_t>(st.st_size),
                                 static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX)));
  if (!bytes) return std::unexpected(io_error_text(bytes.error()));
  // With a limit of 100 the read returns at most 101 bytes, and the 101st is what triggers this
  // refusal.
  if (bytes->size() > max_bytes) return std::unexpected(larger_than_text(max_bytes));
  return std::move(*bytes);
}

}  // namespace zu::core
