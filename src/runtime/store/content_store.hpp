#pragma once
// The content store of one cache: files kept by the SHA-256 of their bytes under `files/`, beside the
// result, call and job records that later runs reuse. Files are written through temporary names and
// placed read-only by one rename; every write that adds to the store passes the prune guard first.
// All calls are synchronous, thread-safe and may block (fsync, the prune wait).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/value/value.hpp"
#include "runtime/store/store_error.hpp"

namespace zu::runtime {

class CacheLockTable;
class WorkLockTable;

// One store root (the project cache, or its `stand-in` folder) and the lock tables it answers to: the
// process-wide ones unless a test hands in its own. Making one touches nothing on disk.
class Store {
 public:
  explicit Store(std::filesystem::path root);
  Store(std::filesystem::path root, CacheLockTable& cache_locks, WorkLockTable& work_locks);

  const std::filesystem::path& root() const { return root_; }
  CacheLockTable& cache_locks() const { return *cache_locks_; }
  WorkLockTable& work_locks() const { return *work_locks_; }
  // The cache's prune guard for this root.
  StoreResult<void> prune_guard() const;

 private:
  std::filesystem::path root_;
  CacheLockTable* cache_locks_;
  WorkLockTable* work_locks_;
};

// What storing a file gives: the digest of its bytes and their count.
struct StoredFile {
  std::string digest;
  std::uint64_t size = 0;
  friend bool operator==(const StoredFile&, const StoredFile&) = default;
};

// A stored file as outputs and records name it, without its bytes.
struct FileEntry {
  std::string digest;
  std::string kind;
  std::string name;
  std::optional<std::string> key;
  std::uint64_t size = 0;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

enum class RecordKind : unsigned char { Result, Call, Job };

// "files/<D>/<digest>", the store-relative name messages use; the digest must already be checked.
std::string stored_file_name(std::string_view digest);
// The root joined with stored_file_name; NotADigest for anything but a digest.
StoreResult<std::filesystem::path> digest_path(const Store& store, std::string_view digest);
// "results/<D>/<key>.json", "calls/<D>/<key>.json" or "jobs/<key>.json"; NotADigest otherwise.
StoreResult<std::string> record_path(RecordKind kind, std::string_view key);
// The store's folder of result records, in which `record_path` files them by their first two digits.
inline constexpr std::string_view kResultRecordFolder = "results";

// The whole file under the digest's name: a read-only regular file (itself, not a link) of exactly
// `size` bytes whose bytes hash to the name. Cheaply: the store marks each file's modification time as
// it writes it, and only a file whose mark moved is hashed again (and marked again when whole). One
// that no longer hashes to its name is set aside as set_aside_damaged_file does, so the step that made
// it runs again; a link, pipe, folder or writable file is left as found. Never fails.
bool has_stored_file(const Store& store, std::string_view digest, std::uint64_t size);
// Re-reads the stored file: whether its bytes still hash to the digest. A missing file, and anything
// but a regular file, is false.
StoreResult<bool> verify_stored_file(const Store& store, std::string_view digest);
// Moves what is at the path (a file, a link, a folder) beside it, under the first free "<name>.damaged"
// or "<name>.damaged-<n>", a name no sweep or prune removes. The new path.
std::expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& path);
// A stored file whose bytes no longer hash to its name is no longer in the store: it is renamed beside
// itself to "<digest>.damaged" (or "<digest>.damaged-<n>" when that is taken), a name no sweep or
// prune removes, so the step that made it runs again. The new path; an I/O error when it cannot move.
StoreResult<std::filesystem::path> set_aside_damaged_file(const Store& store, std::string_view digest);

inline constexpr std::size_t kHashChunk = 64 * 1024;

// One read buffer of kHashChunk bytes for hashing many files in a row. A buffer this size freed after
// every small file makes the allocator consolidate its free lists each time, which grows faster than
// the files do.
class HashBuffer {
 public:
  HashBuffer() : bytes_(std::make_unique_for_overwrite<char[]>(kHashChunk)) {}
  char* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

// The hex SHA-256 and byte count of everything read from an open file, 64 KiB at a time.
std::expected<StoredFile, std::error_code> hash_file(int fd);
std::expected<StoredFile, std::error_code> hash_file(int fd, const HashBuffer& buffer);

// The three writers below leave what holds a digest's name and is not its whole file (a link, a pipe,
// a folder, a damaged copy) beside it as set_aside_damaged_file does, rather than replacing it.

// Stores a local file (read twice: once to name it, once to copy it while hashing again); the name
// is for messages only.
StoreResult<StoredFile> store_file(const Store& store, const std::filesystem::path& source,
                                   std::string_view display_name);
// Stores the whole of an open file nobody else can name, such as a spooled download: read once from
// its start by offset (its own position is left alone), hashed as it is copied.
StoreResult<StoredFile> store_descriptor(const Store& store, int fd, std::string_view display_name);
StoreResult<StoredFile> store_bytes(const Store& store, std::string_view bytes);
// Makes sure a planned input file is in the store, unchanged since it was planned.
StoreResult<core::FileRef> place_input_file(const Store& store, const core::FileRef& file);
// The file value of a stored file: its path, and its content for JSON kinds and small text kinds.
StoreResult<core::FileRef> describe_stored_file(const Store& store, const FileEntry& entry);

}  // namespace zu::runtime
