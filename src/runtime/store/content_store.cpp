#include "runtime/store/content_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/json/sha256.hpp"
#include "core/media/media.hpp"
#include "core/text/text.hpp"
#include "core/util/open_retrying.hpp"
#include "core/util/unique_fd.hpp"
#include "runtime/store/atomic_file.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/read_whole.hpp"
#include "runtime/store/work_lock.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = kHashChunk;
constexpr std::uint64_t kTextContentLimit = 1'000'000;

std::error_code store_errno_code(int e = errno) { return {e, std::system_category()}; }

using core::Sha256;

// A read that repeats when a signal interrupts it.
ssize_t read_retry(int fd, char* buf, std::size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

std::expected<StoredFile, std::error_code> hash_with(int fd, char* buffer) {
  Sha256 sha;
  std::uint64_t size = 0;
  for (;;) {
    ssize_t n = read_retry(fd, buffer, kChunk);
    if (n < 0) return std::unexpected(store_errno_code());
    if (n == 0) break;
    sha.update(buffer, static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  return StoredFile{sha.hex(), size};
}

core::UniqueFd open_source(const fs::path& source) {
  core::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

StoreError cannot_read(std::string_view name, std::error_code failure) {
  return StoreError::message_only(fmt::format("cannot read {}: {}", name, core::io_error_text(failure)));
}

// The nanoseconds of a stored file's modification time, from its digest: the store sets them as it
// writes the file, and any write in place afterwards moves them. Whole microseconds and never zero, so
// that a file system keeping only microseconds keeps them too and one keeping seconds never matches.
long stored_mark(std::string_view digest) {
  std::uint32_t v = 0;
  for (char c : digest.substr(0, 8)) v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return static_cast<long>(v % 999'999 + 1) * 1000;
}

// Marks a stored file as the store wrote it, after its last write.
void mark_stored(int fd, std::string_view digest) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec, stored_mark(digest)}};
  (void)::futimens(fd, times);
}

// What is under a stored file's name.
enum class Occupant : unsigned char {
  absent,
  whole,    // the file as the store wrote it, or one hashed again whose bytes still match
  damaged,  // a read-only regular file of the size whose bytes no longer hash to its name
  foreign,  // what the store never leaves there: a link, pipe, folder, device, a writable file or another size
  unknown,  // it cannot be looked at
};

// The mark decides without reading; a file without it (written in place since, or stored before the
// marks) is hashed, and marked again when it is whole and nothing wrote it meanwhile.
Occupant examine_stored(const fs::path& path, std::string_view digest, std::uint64_t size) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Occupant::absent : Occupant::unknown;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) != 0 || static_cast<std::uint64_t>(st.st_size) != size)
    return Occupant::foreign;
  const long mark = stored_mark(digest);
  if (st.st_mtim.tv_nsec == mark) return Occupant::whole;
  core::UniqueFd fd(core::open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errno == ELOOP ? Occupant::foreign : Occupant::unknown;
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return Occupant::unknown;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto hashed = hash_file(fd.get());
  if (!hashed) return Occupant::unknown;
  if (hashed->digest != digest || hashed->size != size) return Occupant::damaged;
  struct stat after;
  if (::fstat(fd.get(), &after) == 0 && after.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
      after.st_mtim.tv_nsec == opened.st_mtim.tv_nsec && after.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
      after.st_ctim.tv_nsec == opened.st_ctim.tv_nsec) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {after.st_mtim.tv_sec, mark}};
    (void)::futimens(fd.get(), times);
  }
  return Occupant::whole;
}

}  // namespace

std::expected<fs::path, std::error_code> move_aside(const fs::path& path) {
  for (unsigned n = 1;; ++n) {
    fs::path aside = path;
    aside += n == 1 ? std::string(".damaged") : fmt::format(".damaged-{}", n);
    // Never onto an earlier one: each is kept for the user to look at.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST || n >= 1000) return std::unexpected(store_errno_code());
  }
}

Store::Store(fs::path root) : Store(std::move(root), cache_lock_table(), work_lock_table()) {}

Store::Store(fs::path root, CacheLockTable& cache_locks, WorkLockTable& work_locks)
    : root_(std::move(root)), cache_locks_(&cache_locks), work_locks_(&work_locks) {}

StoreResult<void> Store::prune_guard() const { return cache_locks_->prune_guard(root_); }

std::string stored_file_name(std::string_view digest) {
  return fmt::format("files/{}/{}", digest.substr(0, 2), digest);
}

StoreResult<fs::path> digest_path(const Store& store, std::string_view digest) {
  if (!core::is_digest(digest)) return std::unexpected(StoreError::not_a_digest(digest));
  return store.root() / "files" / std::string(digest.substr(0, 2)) / std::string(digest);
}

StoreResult<std::string> record_path(RecordKind kind, std::string_view key) {
  if (!core::is_digest(key)) return std::unexpected(StoreError::not_a_digest(key));
  switch (kind) {
    case RecordKind::Result: return fmt::format("{}/{}/{}.json", kResultRecordFolder, key.substr(0, 2), key);
    case RecordKind::Call: return fmt::format("calls/{}/{}.json", key.substr(0, 2), key);
    case RecordKind::Job: return fmt::format("jobs/{}.json", key);
  }
  return std::unexpected(StoreError::not_a_digest(key));
}

bool has_stored_file(const Store& store, std::string_view digest, std::uint64_t size) {
  auto path = digest_path(store, digest);
  if (!path) return false;
  switch (examine_stored(*path, digest, size)) {
    case Occupant::whole: return true;
    case Occupant::damaged: (void)move_aside(*path); return false;
    default: return false;
  }
}

StoreResult<bool> verify_stored_file(const Store& store, std::string_view digest) {
  ZU_TRY(path, digest_path(store, digest));
  const std::string what = stored_file_name(digest);
  core::UniqueFd fd(core::open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return std::unexpected(StoreError::io(what, store_errno_code()));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(StoreError::io(what, store_errno_code()));
  if (!S_ISREG(st.st_mode)) return false;
  auto hashed = hash_file(fd.get());
  if (!hashed) return std::unexpected(StoreError::io(what, hashed.error()));
  return hashed->digest == digest;
}

StoreResult<fs::path> set_aside_damaged_file(const Store& store, std::string_view digest) {
  ZU_TRY(path, digest_path(store, digest));
  auto aside = move_aside(path);
  if (!aside) return std::unexpected(StoreError::io(stored_file_name(digest), aside.error()));
  return std::move(*aside);
}

std::expected<StoredFile, std::error_code> hash_file(int fd) { return hash_file(fd, HashBuffer()); }

std::expected<StoredFile, std::error_code> hash_file(int fd, const HashBuffer& buffer) {
  return hash_with(fd, buffer.data());
}

namespace {

// One pass over a source: reads the next piece into the buffer, 0 at its end, -1 with errno set.
using ReadPiece = std::function<ssize_t(char* buffer, std::size_t n)>;

std::expected<StoredFile, std::error_code> hash_pass(const ReadPiece& read, char* buffer) {
  Sha256 sha;
  std::uint64_t size = 0;
  for (;;) {
    ssize_t n = read(buffer, kChunk);
    if (n < 0) return std::unexpected(store_errno_code());
    if (n == 0) break;
    sha.update(buffer, static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  return StoredFile{sha.hex(), size};
}

// Puts a stored file's new copy in place, marked and read-only, by one rename. What holds the name and is
// not the whole file (a link, a pipe, a folder, a damaged copy) is moved aside first rather than
// replaced, so nothing planted there is lost or written through; a whole file another writer put there
// meanwhile stays, and the copy goes.
StoreResult<void> place_stored_copy(TempFile temp, const fs::path& target, const StoredFile& stored) {
  const std::string what = stored_file_name(stored.digest);
  switch (examine_stored(target, stored.digest, stored.size)) {
    case Occupant::whole: return {};
    case Occupant::absent:
    case Occupant::unknown: break;
    case Occupant::damaged:
    case Occupant::foreign:
      if (auto aside = move_aside(target); !aside && aside.error() != std::errc::no_such_file_or_directory)
        return std::unexpected(StoreError::io(what, aside.error()));
  }
  mark_stored(temp.fd(), stored.digest);
  if (auto e = persist(std::move(temp), target, true)) return std::unexpected(StoreError::io(what, e));
  return {};
}

// Names the source by a first pass, then copies it by a second one that hashes again, so the placed
// bytes are exactly the ones the name promises even when another program rewrites the source
// meanwhile. `open_pass` starts a pass (null when the source cannot be opened, errno set).
StoreResult<StoredFile> store_by_two_passes(const Store& store, const std::function<std::optional<ReadPiece>()>& open_pass,
                                            std::string_view display_name) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  StoredFile first;
  {
    std::optional<ReadPiece> pass = open_pass();
    if (!pass) return std::unexpected(cannot_read(display_name, store_errno_code()));
    auto hashed = hash_pass(*pass, buffer.get());
    if (!hashed) return std::unexpected(cannot_read(display_name, hashed.error()));
    first = std::move(*hashed);
  }
  if (has_stored_file(store, first.digest, first.size)) return first;
  ZU_TRY_VOID(store.prune_guard());
  ZU_TRY(target, digest_path(store, first.digest));
  const std::string what = stored_file_name(first.digest);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(StoreError::io(what, ec));

  std::optional<ReadPiece> pass = open_pass();
  if (!pass) return std::unexpected(cannot_read(display_name, store_errno_code()));
  auto temp = create_temp_file(target.parent_path());
  if (!temp) return std::unexpected(StoreError::io(what, temp.error()));
  Sha256 sha;
  std::uint64_t size = 0;
  for (;;) {
    ssize_t n = (*pass)(buffer.get(), kChunk);
    if (n < 0) return std::unexpected(cannot_read(display_name, store_errno_code()));
    if (n == 0) break;
    sha.update(buffer.get(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
    if (auto e = temp->write_all(std::string_view(buffer.get(), static_cast<std::size_t>(n))))
      return std::unexpected(StoreError::io(what, e));
  }
  if (sha.hex() != first.digest || size != first.size)
    return std::unexpected(StoreError::message_only(fmt::format("{} changed while it was being stored", display_name)));
  ZU_TRY_VOID(place_stored_copy(std::move(*temp), target, first));
  return first;
}

// The stored bytes as UTF-8 text (a leading byte-order mark dropped).
StoreResult<std::string> read_store_text(const fs::path& stored, std::string_view what, const FileEntry& entry) {
  // The entry's size was checked with the file: nothing past it is the file's.
  auto bytes = read_whole_file(stored, static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, SIZE_MAX)));
  if (!bytes) return std::unexpected(StoreError::io(what, bytes.error()));
  auto text = core::text_from_bytes(*bytes, entry.name);
  if (!text) return std::unexpected(StoreError::io(what, text.error()));
  return std::move(*text);
}

}  // namespace

StoreResult<StoredFile> store_file(const Store& store, const fs::path& source, std::string_view display_name) {
  // Each pass owns its descriptor, so the first is closed before the second opens (a FIFO's writer
  // waits for a reader that is not the first pass's).
  auto open_pass = [&]() -> std::optional<ReadPiece> {
    core::UniqueFd opened = open_source(source);
    if (!opened) return std::nullopt;
    auto fd = std::make_shared<core::UniqueFd>(std::move(opened));
    return ReadPiece([fd](char* buffer, std::size_t n) { return read_retry(fd->get(), buffer, n); });
  };
  return store_by_two_passes(store, open_pass, display_name);
}

StoreResult<StoredFile> store_descriptor(const Store& store, int fd, std::string_view display_name) {
  // Nobody else can write an unnamed file, and the one pass hashes exactly what it copies, so the copy
  // is named by its own digest without a first pass. Its name is not known before the end: the copy
  // waits in the first shard folder, where a sweep finds it should the program die meanwhile.
  ZU_TRY_VOID(store.prune_guard());
  const fs::path waiting = store.root() / "files" / "00";
  const std::string what = "files/00";
  std::error_code ec;
  fs::create_directories(waiting, ec);
  if (ec) return std::unexpected(StoreError::io(what, ec));
  auto temp = create_temp_file(waiting);
  if (!temp) return std::unexpected(StoreError::io(what, temp.error()));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  Sha256 sha;
  std::uint64_t size = 0;
  for (;;) {
    ssize_t n;
    do {
      n = ::pread(fd, buffer.get(), kChunk, static_cast<off_t>(size));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(cannot_read(display_name, store_errno_code()));
    if (n == 0) break;
    sha.update(buffer.get(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
    if (auto e = temp->write_all(std::string_view(buffer.get(), static_cast<std::size_t>(n))))
      return std::unexpected(StoreError::io(what, e));
  }
  StoredFile stored{sha.hex(), size};
  if (has_stored_file(store, stored.digest, stored.size)) return stored;  // the copy goes with `temp`
  ZU_TRY(target, digest_path(store, stored.digest));
  const std::string name = stored_file_name(stored.digest);
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(StoreError::io(name, ec));
  ZU_TRY_VOID(place_stored_copy(std::move(*temp), target, stored));
  return stored;
}

StoreResult<StoredFile> store_bytes(const Store& store, std::string_view bytes) {
  StoredFile stored{core::sha256_hex(bytes), bytes.size()};
  if (has_stored_file(store, stored.digest, stored.size)) return stored;
  ZU_TRY_VOID(store.prune_guard());
  ZU_TRY(target, digest_path(store, stored.digest));
  const std::string what = stored_file_name(stored.digest);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(StoreError::io(what, ec));
  auto temp = create_temp_file(target.parent_path());
  if (!temp) return std::unexpected(StoreError::io(what, temp.error()));
  if (auto e = temp->write_all(bytes)) return std::unexpected(StoreError::io(what, e));
  ZU_TRY_VOID(place_stored_copy(std::move(*temp), target, stored));
  return stored;
}

StoreResult<core::FileRef> place_input_file(const Store& store, const core::FileRef& file) {
  ZU_TRY_VOID(digest_path(store, file.digest));
  if (has_stored_file(store, file.digest, file.size)) return file;
  if (!file.path) return std::unexpected(StoreError::message_only(fmt::format("{} has no local copy", file.name)));
  ZU_TRY(stored, store_file(store, *file.path, file.name));
  if (stored.digest != file.digest || stored.size != file.size)
    return std::unexpected(StoreError::message_only(fmt::format("{} changed since it was planned", file.name)));
  return file;
}

StoreResult<core::FileRef> describe_stored_file(const Store& store, const FileEntry& entry) {
  ZU_TRY(path, digest_path(store, entry.digest));
  const std::string what = stored_file_name(entry.digest);
  core::FileRef file;
  if (core::is_json_kind(entry.kind)) {
    ZU_TRY(text, read_store_text(path, what, entry));
    auto value = core::parse_json(text);
    if (!value) return std::unexpected(StoreError::io(what, fmt::format("{}: {}", entry.name, value.error().message)));
    if (auto refused = core::check_reserved_markers(*value, entry.name); !refused)
      return std::unexpected(StoreError::io(what, refused.error().message));
    file.content = std::move(*value);
  } else if (core::is_text_kind(entry.kind) && entry.size <= kTextContentLimit) {
    ZU_TRY(text, read_store_text(path, what, entry));
    file.content = std::move(text);
  }
  file.digest = entry.digest;
  file.kind = entry.kind;
  file.name = entry.name;
  file.key = entry.key;
  file.path = path.string();
  file.size = entry.size;
  return file;
}

}  // namespace zu::runtime
