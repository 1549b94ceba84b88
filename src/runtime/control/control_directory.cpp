/*
 * Locates the per-user control directory and reads and writes the small record files in it,
 * accepting an entry only if its type, mode and owner are exactly right. Paths come from
 * open_control_directory and the two name functions. Reads go through read_private_file and then a
 * record parser, while writes go through write_record_file, which replaces the target by way of a
 * temporary file. Both directions apply the same size limit, and system errors are reduced to a
 * ControlCode.
 */
#include "runtime/control/control_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/util/random_hex.hpp"
#include "core/util/unique_fd.hpp"
#include "runtime/control/user_id.hpp"
#include "runtime/store/atomic_file.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

// The permission bits are exactly `mode`, the type is `type` (S_IFDIR, S_IFREG, S_IFSOCK) and the owner
// is `uid`.
bool is_private(const struct stat& st, mode_t type, mode_t mode, uid_t uid) {
  // The mode is compared for equality, so for 0600 both 0640 and 0400 are refused. The set-id and
  // sticky bits lie outside the 0777 mask and do not count.
  return (st.st_mode & S_IFMT) == type && (st.st_mode & 0777) == mode && st.st_uid == uid;
}

std::expected<uid_t, ControlCode> user_id() {
  auto uid = current_user_id();
  if (!uid) return std::unexpected(ControlCode::Unavailable);
  return static_cast<uid_t>(*uid);
}

// One level of the directory: made when asked, then examined without following a link.
std::expected<void, ControlCode> open_level(const fs::path& level, bool create, uid_t uid) {
  // EEXIST is no failure, as the level may be there from before or have been made by another
  // process meanwhile. Either way it must pass the same check below.
  if (create && ::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(ControlCode::Unavailable);
  struct stat st {};
  // lstat describes a symbolic link itself, so a link fails the directory test even if it leads to
  // a proper directory.
  if (::lstat(level.c_str(), &st) != 0) return std::unexpected(ControlCode::Unavailable);
  if (!is_private(st, S_IFDIR, 0700, uid)) return std::unexpected(ControlCode::Unauthorized);
  return {};
}

// Reads at most `limit` + 1 bytes of a private record file, checked by path and again on the descriptor.
std::expected<std::string, ControlCode> read_private_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(ControlCode::Unavailable);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ControlCode::Unauthorized);
  auto uid = user_id();
  if (!uid) return std::unexpected(uid.error());
  if (!is_private(st, S_IFREG, 0600, *uid)) return std::unexpected(ControlCode::Unauthorized);
  // O_NOFOLLOW refuses a link put in place since the lstat, and O_NONBLOCK keeps the open from
  // hanging if a FIFO has taken the name.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(ControlCode::Unavailable);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(ControlCode::Unavailable);
  // Swapped between the look and the open: not the file that was checked.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !is_private(opened, S_IFREG, 0600, *uid))
    return std::unexpected(ControlCode::Unauthorized);
  // The one extra byte tells a full record from one that is too long: a file of exactly the limit
  // ends with a zero read, while a longer one fills the buffer and is refused below.
  std::string bytes(kControlRecordLimit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    // An interrupted read is repeated, and a short read just advances the offset, so the loop ends
    // at end of file or with a full buffer.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ControlCode::Unavailable);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kControlRecordLimit) return std::unexpected(ControlCode::Unauthorized);
  bytes.resize(got);
  return bytes;
}

// T is named by the caller because it appears in the return type alone. Bytes the reader cannot
// parse become UnsupportedVersion, apart from the codes for a file that could not be read.
template <class T, class Reader>
std::expected<T, ControlCode> read_record_file(const fs::path& path, Reader reader) {
  auto bytes = read_private_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto record = reader(*bytes);
  if (!record) return std::unexpected(ControlCode::UnsupportedVersion);
  return std::move(*record);
}

}  // namespace

std::expected<std::string, ControlCode> random_hex_id() {
  auto id = core::random_hex(16);
  if (!id) return std::unexpected(ControlCode::Unavailable);
  return std::move(*id);
}

std::expected<fs::path, ControlCode> open_control_directory(bool create, const fs::path& base) {
  // Links in the base are resolved here, so a base that is itself a link works, while the two
  // levels below must be real directories. realpath allocates the buffer, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(base.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(ControlCode::Unavailable);
  auto uid = user_id();
  if (!uid) return std::unexpected(uid.error());
  fs::path parent = fs::path(real.get()) / ("zezuv-ud-" + std::to_string(*uid));
  fs::path dir = parent / "control-v1";
  // The parent comes first: the second level cannot be made without it, and its check is what
  // keeps other users from swapping the entry below.
  if (auto ok = open_level(parent, create, *uid); !ok) return std::unexpected(ok.error());
  if (auto ok = open_level(dir, create, *uid); !ok) return std::unexpected(ok.error());
  return dir;
}

fs::path owner_file_name(const fs::path& directory, std::string_view folder_digest) {
  return directory / ("p-" + std::string(folder_digest) + ".json");
}

// The invocation and nonce are part of the name, so receipts of different invocations of one
// folder do not replace each other, unlike the owner file, which is named by folder alone.
fs::path receipt_file_name(const fs::path& directory, const Owner& owner) {
  return directory / ("r-" + owner.folder_digest + "-" + owner.invocation_id + "-" + owner.owner_nonce + ".json");
}

std::expected<Owner, ControlCode> read_owner_file(const fs::path& path) {
  return read_record_file<Owner>(path, read_owner_record);
}

std::expected<Receipt, ControlCode> read_receipt_file(const fs::path& path) {
  return read_record_file<Receipt>(path, read_receipt_record);
}

std::expected<void, ControlCode> write_record_file(const fs::path& path, std::string_view text) {
  // The same limit as in read_private_file, so no record is written that a later read would refuse
  // for its size.
  if (text.size() > kControlRecordLimit) return std::unexpected(ControlCode::RecordError);
  struct stat st {};
  // An existing target must already be a private file before it is replaced, and a missing one is
  // fine. Any other lstat error leaves its state unknown, so nothing is written.
  if (::lstat(path.c_str(), &st) == 0) {
    auto uid = user_id();
    if (!uid) return std::unexpected(uid.error());
    if (!is_private(st, S_IFREG, 0600, *uid)) return std::unexpected(ControlCode::Unauthorized);
  } else if (errno != ENOENT) {
    return std::unexpected(ControlCode::Unavailable);
  }
  auto id = random_hex_id();
  if (!id) return std::unexpected(id.error());
  // The temporary file sits in the target's own folder because a rename works only within one file
  // system. The random id keeps concurrent writers apart.
  auto file = create_temp_file_at(path.parent_path() / ("t-" + *id), 0600);
  if (!file) return std::unexpected(ControlCode::RecordError);
  // Both calls yield a true value on failure, so a failed write skips persist and leaves the
  // target as it was.
  if (file->write_all(text) || persist(std::move(*file), path, false)) return std::unexpected(ControlCode::RecordError);
  return {};
}

std::expected<void, ControlCode> write_owner_file(const fs::path& path, const Owner& owner) {
  auto text = write_owner_record(owner);
  if (!text) return std::unexpected(ControlCode::RecordError);
  return write_record_file(path, *text);
}

std::expected<void, ControlCode> write_receipt_file(const fs::path& path, const Receipt& receipt) {
  return write_record_file(path, write_receipt_record(receipt));
}

SocketCheck check_private_socket(const fs::path& path) {
  struct stat st {};
  // ENOENT is kept apart from other errors because the exchange takes a missing socket as a sign
  // that the owner is gone.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? SocketCheck::Missing : SocketCheck::Unexaminable;
  auto uid = current_user_id();
  if (!uid) return SocketCheck::NoUserId;
  return is_private(st, S_IFSOCK, 0600, static_cast<uid_t>(*uid)) ? SocketCheck::Private : SocketCheck::NotPrivate;
}

}  // namespace zu::runtime
