#pragma once
// The one owner of "write whole, then rename" in the program: temporary files beside their target,
// flushed to disk, optionally made read-only, moved into place by one rename, and the folder flushed
// after it. A reader sees the old file, no file or the whole new file; a crash leaves at most a file
// whose temporary name marks it as a leftover.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/util/unique_fd.hpp"

namespace zu::runtime {

// The two failures made here rather than by the operating system.
enum class TempFileErrc : int {
  no_free_name = 1,  // "no free temporary name", of the kind already-exists
  closed = 2,        // "the temporary file is closed"
};
std::error_code make_error_code(TempFileErrc e);

// An open temporary file. Dropped without being persisted, it closes its descriptor and deletes its
// path; a persisted one owns no path any more.
class TempFile {
 public:
  TempFile(std::filesystem::path path, core::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // -1 once the descriptor was given up.
  int fd() const { return fd_.get(); }
  // Writes every byte, continuing short writes and repeating interrupted ones.
  std::error_code write_all(std::string_view bytes);

 private:
  friend std::error_code persist(TempFile file, const std::filesystem::path& target, bool read_only);
  friend std::error_code persist_new(TempFile file, const std::filesystem::path& target, unsigned mode);
  void discard() noexcept;

  std::filesystem::path path_;  // empty once persisted or discarded
  core::UniqueFd fd_;
};

// Makes the next candidate name (".<16 hex>.part"); tests substitute one.
using TempNamer = std::function<std::string()>;
// The store's maker: a SHA-256 over the clock, the process, a process-wide counter and the thread.
std::string next_temp_name();

// A new temporary file open for writing in `folder`, which must exist. Tries up to 16 names.
std::expected<TempFile, std::error_code> create_temp_file(const std::filesystem::path& folder);
std::expected<TempFile, std::error_code> create_temp_file(const std::filesystem::path& folder,
                                                          const TempNamer& namer);
// A temporary file under the one name the caller chose (create-new, never through a link, `mode` before
// the umask): a clash is the operating system's EEXIST, and nothing is retried.
std::expected<TempFile, std::error_code> create_temp_file_at(const std::filesystem::path& path, unsigned mode = 0666);

// Flushes the file, clears its write bits when asked, closes it, renames it onto the target and
// flushes the target's folder. The file is consumed either way; on a failure before the rename the
// temporary path is deleted.
std::error_code persist(TempFile file, const std::filesystem::path& target, bool read_only);

// Gives the file the mode, flushes it and moves it onto the target with a rename that never replaces
// (a link and an unlink where the file system has no such rename): std::errc::file_exists when the
// target is there already. The temporary path is deleted on every failure.
std::error_code persist_new(TempFile file, const std::filesystem::path& target, unsigned mode);
// A new file holding the bytes, put in place by persist_new from a temporary file named ".tmp..." in
// the target's folder, which must exist.
std::error_code write_new_file(const std::filesystem::path& target, std::string_view bytes, unsigned mode);

// The bytes as the target's whole new content, through a temporary file in the target's folder
// (made with its missing parents; a bare name uses the current folder).
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes, bool read_only);

// A temporary file name for writers that open their own files (create-new, so a clash fails that one
// write): ".<16 hex>.part" from the process, a counter of its own and the clock.
std::string folder_temp_name();

// Whether a file name is a temporary name of the run store.
bool is_temp_name(std::string_view name);

}  // namespace zu::runtime

template <>
struct std::is_error_code_enum<zu::runtime::TempFileErrc> : std::true_type {};
