#include "runtime/store/content_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/json/sha256.hpp"
#include "core/media/media.hpp"
#include "core/text/text.hpp"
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

}  // namespace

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
  struct stat st;
  return ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

StoreResult<bool> verify_stored_file(const Store& store, std::string_view digest) {
  ZU_TRY(path, digest_path(store, digest));
  const std::string what = stored_file_name(digest);
  core::UniqueFd fd = open_source(path);
  if (!fd) {
    if (errno == ENOENT) return false;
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
  for (unsigned n = 1;; ++n) {
    fs::path aside = path;
    aside += n == 1 ? std::string(".damaged") : fmt::format(".damaged-{}", n);
    // Never onto an earlier damaged copy: each one is kept for the user to look at.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST || n >= 1000) return std::unexpected(StoreError::io(stored_file_name(digest), store_errno_code()));
  }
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
  if (auto e = persist(std::move(*temp), target, true)) return std::unexpected(StoreError::io(what, e));
  return first;
}

// The stored bytes as UTF-8 text (a leading byte-order mark dropped).
StoreResult<std::string> read_store_text(const fs::path& stored, std::string_view what, const FileEntry& entry) {
  auto bytes = read_whole_file(stored);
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
  if (auto e = persist(std::move(*temp), target, true)) return std::unexpected(StoreError::io(name, e));
  return stored;
}

StoreResult<StoredFile> store_bytes(const Store& store, std::string_view bytes) {
  StoredFile stored{core::sha256_hex(bytes), bytes.size()};
  if (has_stored_file(store, stored.digest, stored.size)) return stored;
  ZU_TRY_VOID(store.prune_guard());
  ZU_TRY(target, digest_path(store, stored.digest));
  if (auto e = write_atomic(target, bytes, true))
    return std::unexpected(StoreError::io(stored_file_name(stored.digest), e));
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
