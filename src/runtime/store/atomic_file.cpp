/*
 * Writes files so that the target name appears only with complete content. A temporary file is
 * opened beside the target, filled, and passed by value to one of two final steps: `persist`
 * replaces an existing target, `persist_new` refuses to. Until the move succeeds the TempFile owns
 * its path, so an early return on an error deletes the file through the destructor. The name
 * makers draw on process-wide counters, and `is_temp_name` has to recognise the ".<16 hex>.part"
 * form they produce.
 */
#include "runtime/store/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/util/write_all.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

// The default argument is evaluated at the call, so a bare `errno_code()` must directly follow the
// failed system call, before something else changes errno.
std::error_code errno_code(int e = errno) { return {e, std::system_category()}; }

class TempFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "temp-file"; }
  std::string message(int value) const override {
    switch (static_cast<TempFileErrc>(value)) {
      case TempFileErrc::no_free_name: return "no free temporary name";
      case TempFileErrc::closed: return "the temporary file is closed";
    }
    return "temporary file failure";
  }
  // Makes `error == std::errc::file_exists` hold for no_free_name, just as it does for EEXIST from
  // the system. Other values map to themselves.
  std::error_condition default_error_condition(int value) const noexcept override {
    if (static_cast<TempFileErrc>(value) == TempFileErrc::no_free_name)
      return std::make_error_condition(std::errc::file_exists);
    return {value, *this};
  }
};

// Relaxed increments are enough for these counters: only the distinctness of the numbers matters,
// and no other data is published through them.
std::atomic<std::uint64_t> temp_counter{0};
std::atomic<std::uint64_t> folder_counter{0};
std::atomic<std::uint64_t> thread_numbers{0};

// Threads are numbered from 1 in the order they first make a name, as "ThreadId(N)" shows them.
std::uint64_t thread_number() {
  thread_local const std::uint64_t n = thread_numbers.fetch_add(1, std::memory_order_relaxed) + 1;
  return n;
}

unsigned __int128 clock_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned value.
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  // The largest 128-bit value has 39 decimal digits, so 40 bytes suffice. Digits are filled in
  // from the end: 507 stores '7', then '0', then '5', and the text starts at `buf + i`.
  char buf[40];
  int i = sizeof buf;
  while (v > 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, sizeof buf - i);
}

std::string name_from(std::string_view seed) {
  // Keeps 16 of the 64 hex digits, which makes a name of 22 characters. The view into the
  // temporary hash string stays valid because that string lives until the whole expression ends.
  return fmt::format(".{}.part", std::string_view(core::sha256_hex(seed)).substr(0, 16));
}

fs::path folder_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  // A bare "out.txt" has an empty parent, which cannot be opened as a folder, so "." stands in for
  // it.
  return parent.empty() ? fs::path(".") : parent;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_ascii_digit(c)) return false;
  return true;
}

const std::error_category& temp_file_category() {
  // Error categories compare by address, so there must be one instance for the whole program.
  static const TempFileCategory category;
  return category;
}

// Flushes a folder's entries to disk; a file system that cannot flush folders is not an error.
std::error_code fsync_folder(const fs::path& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_code();
  core::UniqueFd owned(fd);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Some file systems cannot flush a folder; the rename is then as durable as they make it.
  if (rc != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) return errno_code();
  return {};
}

}  // namespace

std::error_code make_error_code(TempFileErrc e) { return {static_cast<int>(e), temp_file_category()}; }

// Emptying the other object's path keeps its destructor from deleting the file that now belongs
// here.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())), fd_(std::move(other.fd_)) {}

// A file still held is closed and deleted before the new one is taken over. Self-assignment is
// left out because it would delete the object's own file.
TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, fs::path());
    fd_ = std::move(other.fd_);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

// An empty path means there is nothing to delete, so a second call has no effect. The result of
// the unlink is ignored.
void TempFile::discard() noexcept {
  fd_.reset();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

std::error_code TempFile::write_all(std::string_view bytes) {
  if (!fd_) return TempFileErrc::closed;
  return core::write_all(fd_.get(), bytes);
}

std::string next_temp_name() {
  // The counter keeps seeds apart when two names are made at the same clock reading in one
  // process; the process id does so between processes.
  std::uint64_t count = temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::string seed = fmt::format("{}:{}:{}:ThreadId({})", u128_text(clock_nanos()), ::getpid(), count,
                                 thread_number());
  return name_from(seed);
}

std::expected<TempFile, std::error_code> create_temp_file(const fs::path& folder) {
  return create_temp_file(folder, next_temp_name);
}

std::expected<TempFile, std::error_code> create_temp_file_at(const fs::path& path, unsigned mode) {
  int fd;
  do {
    // O_EXCL makes an existing name, a symbolic link included, fail with EEXIST instead of being
    // opened.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_code());
  return TempFile(path, core::UniqueFd(fd));
}

std::expected<TempFile, std::error_code> create_temp_file(const fs::path& folder, const TempNamer& namer) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto file = create_temp_file_at(folder / namer());
    // Only a taken name is worth another try; a missing folder or a denied access would fail the
    // same way again and is returned at once.
    if (file || file.error() != std::errc::file_exists) return file;
  }
  return std::unexpected(make_error_code(TempFileErrc::no_free_name));
}

// The content is flushed before the rename, otherwise a crash could leave the target naming a file
// whose data never reached the disk. An error from the closing folder flush is returned although
// the target already has its new content.
std::error_code persist(TempFile file, const fs::path& target, bool read_only) {
  if (!file.fd_) return TempFileErrc::closed;  // the destructor deletes the path
  const int fd = file.fd_.get();
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno_code();
  if (read_only) {
    struct stat st;
    do {
      rc = ::fstat(fd, &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno_code();
    do {
      // The mask drops the three write bits and keeps the rest: 0644 becomes 0444 and 0755 becomes
      // 0555.
      rc = ::fchmod(fd, st.st_mode & 07555);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno_code();
  }
  // close is never repeated: on Linux the descriptor is gone even when it reports EINTR.
  if (::close(file.fd_.release()) != 0 && errno != EINTR) return errno_code();
  do {
    rc = ::rename(file.path_.c_str(), target.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno_code();
  // The temporary name is gone after the rename, so the destructor must no longer unlink it.
  file.path_.clear();
  // Without this a power cut can undo the rename: a saved call record vanishes and is paid again.
  return fsync_folder(folder_of(target));
}

// fchmod is not subject to the umask, so a mode of 0644 is exactly what the target gets. It comes
// before the flush so that the mode is flushed along with the content.
std::error_code persist_new(TempFile file, const fs::path& target, unsigned mode) {
  if (!file.fd_) return TempFileErrc::closed;
  const int fd = file.fd_.get();
  int rc;
  do {
    rc = ::fchmod(fd, static_cast<mode_t>(mode));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno_code();
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno_code();
  if (::close(file.fd_.release()) != 0 && errno != EINTR) return errno_code();
  do {
    rc = ::renameat2(AT_FDCWD, file.path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EINVAL) {
    // A file system without the no-replace rename: link refuses an existing name just the same.
    do {
      // Target and temporary name refer to the same file until the unlink below removes the
      // latter.
      rc = ::link(file.path_.c_str(), target.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno_code();  // the destructor deletes the temporary path
    ::unlink(file.path_.c_str());
  } else if (rc != 0) {
    return errno_code();
  }
  file.path_.clear();
  return fsync_folder(folder_of(target));
}

std::error_code write_new_file(const fs::path& target, std::string_view bytes, unsigned mode) {
  // Cutting the leading dot from ".<16 hex>.part" and putting ".tmp" in front gives ".tmp<16
  // hex>.part".
  auto file = create_temp_file(folder_of(target), [] { return ".tmp" + next_temp_name().substr(1); });
  if (!file) return file.error();
  if (auto e = file->write_all(bytes)) return e;
  return persist_new(std::move(*file), target, mode);
}

std::error_code write_atomic(const fs::path& target, std::string_view bytes, bool read_only) {
  fs::path folder = folder_of(target);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec;
  auto file = create_temp_file(folder);
  if (!file) return file.error();
  if (auto e = file->write_all(bytes)) return e;
  return persist(std::move(*file), target, read_only);
}

std::string folder_temp_name() {
  std::uint64_t count = folder_counter.fetch_add(1, std::memory_order_relaxed);
  // No thread number is needed in this seed, as the counter already differs between calls on
  // different threads.
  return name_from(fmt::format("{}:{}:{}", ::getpid(), count, u128_text(clock_nanos())));
}

bool is_temp_name(std::string_view name) {
  // Six is the leading dot plus the five characters of ".part". Without the size test ".part"
  // itself would pass both other tests, and `name.size() - 6` would wrap around.
  if (name.size() < 6 || !name.starts_with('.') || !name.ends_with(".part")) return false;
  std::string_view middle = name.substr(1, name.size() - 6);
  if (middle.size() == 16 && core::is_lower_hex(middle)) return true;
  // A, ".", B, "-", C: A non-empty and up to the first "."; B and C decimal digits.
  std::size_t dot = middle.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view rest = middle.substr(dot + 1);
  // ".abc.12-7.part" is accepted with A "abc", B "12" and C "7"; ".abc.12.part" has no dash and is
  // not.
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  return all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

}  // namespace zu::runtime
