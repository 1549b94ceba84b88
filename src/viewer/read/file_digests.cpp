#include "viewer/read/file_digests.hpp"

#include <mutex>
#include <unordered_map>

namespace zu::viewer {

namespace {

// Past this many files the table starts afresh: a viewer of many big runs forgets, and re-hashes once.
constexpr std::size_t kMaxRemembered = 1u << 16;
// Wider than the coarsest time stamps a local file system keeps (FAT's two seconds).
constexpr long kSettledSeconds = 3;

struct Key {
  dev_t device;
  ino_t inode;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept {
    return std::hash<unsigned long long>()(static_cast<unsigned long long>(key.inode) * 1000003u ^
                                           static_cast<unsigned long long>(key.device));
  }
};
struct Remembered {
  FileIdentity identity;
  std::string digest;
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool same_file_identity(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
         same_time(a.changed, b.changed);
}

namespace {

// Whether `t` lies at least the settling time before `now`.
bool settled(const timespec& t, const timespec& now) { return t.tv_sec + kSettledSeconds <= now.tv_sec; }

struct Table {
  std::mutex mutex;
  std::unordered_map<Key, Remembered, KeyHash> files;
};
Table& table() {
  static Table* kept = new Table();  // never destroyed: a reader thread may still ask at exit
  return *kept;
}

}  // namespace

FileIdentity file_identity(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<std::string> remembered_digest(const FileIdentity& identity) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto found = t.files.find(Key{identity.device, identity.inode});
  if (found == t.files.end() || !same_file_identity(found->second.identity, identity)) return std::nullopt;
  return found->second.digest;
}

void remember_digest(const FileIdentity& identity, const timespec& hashed_at, std::string digest) {
  if (!settled(identity.modified, hashed_at) || !settled(identity.changed, hashed_at)) return;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (t.files.size() >= kMaxRemembered) t.files.clear();
  t.files.insert_or_assign(Key{identity.device, identity.inode}, Remembered{identity, std::move(digest)});
}

std::size_t remembered_digests() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.files.size();
}

}  // namespace zu::viewer
