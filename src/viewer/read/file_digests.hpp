#pragma once
// What the files a viewer checked hashed to, remembered by the file's identity (device, inode, size,
// modification and change times), so that a recorded file is read whole again only when it changed.
// A file changed within the file system's clock granularity of being hashed could keep every part of
// its identity, so a digest is remembered only for a file whose times lie well before the hashing.
// One table serves the process; every call may come from any thread.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zu::viewer {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};
FileIdentity file_identity(const struct stat& st);
bool same_file_identity(const FileIdentity& a, const FileIdentity& b);

// The digest remembered for a file of this identity, if any.
std::optional<std::string> remembered_digest(const FileIdentity& identity);
// Remembers the digest of a file that had this identity before it was hashed at `hashed_at` (the
// realtime clock); nothing when its times are too near that instant to tell a later change apart.
void remember_digest(const FileIdentity& identity, const timespec& hashed_at, std::string digest);
// How many digests are remembered (for tests).
std::size_t remembered_digests();

}  // namespace zu::viewer
