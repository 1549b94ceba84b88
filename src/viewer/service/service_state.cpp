/*
 * Keeps the service's small JSON files and its lock in the service folder. A write fills a
 * temporary file beside the target and then puts it in the target's place; a read is limited in
 * size and takes a regular file only. A service counts as running while a process holds an
 * exclusive flock on the lock file, which service_lock_held tests from outside and
 * holds_service_lock traces to one process. The page secret uses the same read and write, and the
 * kind of IoError decides whether a new one is made.
 */
#include "viewer/service/service_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/util/open_retrying.hpp"
#include "core/record/codec.hpp"
#include "core/util/random_hex.hpp"
#include "runtime/store/atomic_file.hpp"

namespace zu::viewer {

namespace fs = std::filesystem;

namespace {

IoError last_os_error() { return IoError::os_errno(errno); }

// lstat: the entry itself, never what a link names.
bool lstat_of(const fs::path& path, struct stat& st) {
  int rc;
  do {
    rc = ::lstat(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Refuses an existing entry that is not a regular file; a failure to look is no refusal.
IoResult<void> refuse_non_regular(const fs::path& path) {
  struct stat st;
  // A missing file passes, so the first write can create it. A symbolic link is refused even when
  // it leads to a regular file.
  if (lstat_of(path, st) && !S_ISREG(st.st_mode)) return std::unexpected(IoError::invalid_data(std::string(kStateNotRegular)));
  return {};
}

using core::open_retrying;

// The port is wider than a port needs, so that a number out of range can be read and then refused
// by remembered_port.
struct ServiceSettings {
  std::uint64_t port = 0;
};

using core::member;
constexpr core::TextCodec kText{};

constexpr auto kDescriptor = core::record<ServiceDescriptor>(
    "struct ServiceDescriptor", core::RecordForm::ObjectOnly, core::UnknownMembers::Skip,
    member<&ServiceDescriptor::port>("port", core::U64Codec{}),
    member<&ServiceDescriptor::project_id>("project_id", kText),
    member<&ServiceDescriptor::instance_id>("instance_id", kText),
    member<&ServiceDescriptor::pid>("pid", core::I64Codec{}), member<&ServiceDescriptor::token>("token", kText));

constexpr auto kSettings =
    core::record<ServiceSettings>("struct ServiceSettings", core::RecordForm::ObjectOnly, core::UnknownMembers::Skip,
                                  member<&ServiceSettings::port>("port", core::U64Codec{}));

}  // namespace

core::JsonValue service_descriptor_value(const ServiceDescriptor& descriptor) { return kDescriptor.put(descriptor); }

core::JsonValue service_settings_value(std::uint16_t port) { return kSettings.put(ServiceSettings{port}); }

std::optional<std::uint16_t> remembered_port(core::JsonValue settings) {
  auto read = core::read_with(kSettings, std::move(settings));
  // The range is checked before the cast: 70000 would otherwise become 4464. Settings that do not
  // decode count as no port remembered.
  if (!read || read->port < 1 || read->port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(read->port);
}

IoResult<void> write_service_state_file(const fs::path& path, const core::JsonValue& value) {
  if (auto regular = refuse_non_regular(path); !regular) return regular;
  auto token = new_control_token();
  if (!token) return std::unexpected(std::move(token).error());
  fs::path temp = path;
  // With a target "x.json" the temporary file is "x.<token>.tmp" in the same folder. The random
  // part keeps two writers from meeting in one file.
  temp.replace_extension(*token + ".tmp");
  auto file = runtime::create_temp_file_at(temp);
  if (!file) return std::unexpected(IoError::os(file.error()));
  // Exactly 0600 whatever the umask: the descriptor carries the bearer token.
  if (::fchmod(file->fd(), 0600) != 0) return std::unexpected(last_os_error());
  // Written only after the mode is set, so the token is at no time in a file with wider
  // permissions.
  if (auto e = file->write_all(core::compact_json(value))) return std::unexpected(IoError::os(e));
  // Dropped or failed, the temporary file deletes its own path.
  if (auto e = runtime::persist(std::move(*file), path, false)) return std::unexpected(IoError::os(e));
  return {};
}

IoResult<core::JsonValue> read_service_state_file(const fs::path& path) {
  const IoError invalid = IoError::invalid_data(std::string(kInvalidStateFile));
  struct stat seen;
  if (!lstat_of(path, seen)) return std::unexpected(last_os_error());
  // An early refusal by the entry itself, before anything is opened. Links fail here too, since
  // lstat does not follow them.
  if (!S_ISREG(seen.st_mode) || static_cast<std::size_t>(seen.st_size) > kStateFileLimit) return std::unexpected(invalid);
  // Non-blocking, so a FIFO put in its place after the look cannot hold the reader.
  int fd = open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW gives ELOOP when a link has taken the file's place since the lstat. That counts
    // as an invalid state file, not as a system error.
    if (errno == ELOOP) return std::unexpected(invalid);
    return std::unexpected(last_os_error());
  }
  core::UniqueFd owned(fd);
  struct stat opened;
  if (::fstat(fd, &opened) != 0) return std::unexpected(last_os_error());
  // Device and inode together identify a file. If they differ from the first look, another file
  // was swapped in before the open, and it is refused even when regular.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
      static_cast<std::size_t>(opened.st_size) > kStateFileLimit)
    return std::unexpected(invalid);
  // One byte more than the limit tells a file that grew since the look.
  std::string text(kStateFileLimit + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // A file of exactly the limit passes; only the extra byte being filled shows that there was
  // more.
  if (have > kStateFileLimit) return std::unexpected(invalid);
  // Cuts off the unused zero bytes of the buffer, which would otherwise be parsed as part of the
  // text.
  text.resize(have);
  auto value = core::parse_json(text);
  if (!value) return std::unexpected(IoError::invalid_data(std::move(value).error().message));
  if (!value->is_object()) return std::unexpected(IoError::invalid_data("line 1: expected a JSON object"));
  return std::move(*value);
}

IoResult<core::UniqueFd> open_service_state_file(const fs::path& path, bool append) {
  if (auto regular = refuse_non_regular(path); !regular) return std::unexpected(std::move(regular).error());
  // There is no O_TRUNC, so opening leaves existing content alone. The mode 0600 matters only when
  // the file is created.
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : 0);
  int fd = open_retrying(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(IoError::invalid_data(std::string(kStateNotRegular)));
    return std::unexpected(last_os_error());
  }
  return core::UniqueFd(fd);
}

IoResult<ServiceLock> service_lock_held(const fs::path& service_dir) {
  // The open creates a missing lock file, so a folder no service has used yet reports Free. If the
  // folder itself is missing, the open fails and the caller gets the error.
  auto file = open_service_state_file(service_dir / kLockFile, false);
  if (!file) return std::unexpected(std::move(file).error());
  int rc;
  do {
    // A shared lock conflicts only with an exclusive one, so two probes at the same moment do not
    // take each other for a service. LOCK_NB makes a held lock an answer instead of a wait.
    rc = ::flock(file->get(), LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return ServiceLock::Free;  // closing the file releases the lock
  if (errno == EWOULDBLOCK) return ServiceLock::Held;
  return std::unexpected(last_os_error());
}

IoResult<std::string> new_control_token() {
  // Gives 64 hex characters, the length that service_request and is_page_secret insist on.
  auto token = core::random_hex(32);
  if (!token) return std::unexpected(IoError::os(token.error()));
  return std::move(*token);
}

bool holds_service_lock(pid_t pid, const fs::path& service_dir) {
  struct stat lock;
  if (pid <= 0 || !lstat_of(service_dir / kLockFile, lock) || !S_ISREG(lock.st_mode)) return false;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // The error code form does not throw: a process that has ended, or whose folder may not be read,
  // ends the loop and counts as not holding the lock.
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat opened;
    // stat follows the link in /proc to the open file, so comparing device and inode finds the
    // lock file under whatever path the process opened it.
    if (::stat(it->path().c_str(), &opened) != 0 || opened.st_dev != lock.st_dev || opened.st_ino != lock.st_ino) continue;
    // The file's own lock shows in its fdinfo: "lock:\t1: FLOCK  ADVISORY  WRITE <pid> ...".
    const fs::path info = "/proc/" + std::to_string(pid) + "/fdinfo/" + it->path().filename().string();
    int fd = open_retrying(info.c_str(), O_RDONLY | O_CLOEXEC);
    // The process may close a descriptor while the loop runs, so a failure here skips this one and
    // not the whole search.
    if (fd < 0) continue;
    core::UniqueFd owned(fd);
    std::string text(4096, '\0');
    ssize_t n;
    do {
      n = ::read(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) continue;
    text.resize(static_cast<std::size_t>(n));
    // One descriptor can show several locks, each on its own line; the 5 steps over the "lock:"
    // just found.
    for (std::size_t at = text.find("lock:"); at != std::string::npos; at = text.find("lock:", at + 5)) {
      std::string_view line(text.data() + at, text.find('\n', at) == std::string::npos ? text.size() - at
                                                                                       : text.find('\n', at) - at);
      // WRITE marks an exclusive lock, so the shared lock of a passing service_lock_held does not
      // count. A line with "->" shows a process still waiting for the lock.
      if (line.find("FLOCK") != std::string_view::npos && line.find("WRITE") != std::string_view::npos &&
          line.find("->") == std::string_view::npos)
        return true;
    }
  }
  return false;
}

namespace {

bool is_page_secret(const core::JsonValue* value) {
  if (!value || !value->is_text() || value->as_text().size() != 64) return false;
  const std::string& text = value->as_text();
  // Lower case only, as against the bearer token check in the client, which takes upper case as
  // well.
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

IoResult<std::string> read_page_secret(const fs::path& service_dir) {
  auto kept = read_service_state_file(service_dir / kPageSecretFile);
  // The error goes on unchanged, so keep_page_secret can tell a missing file from a malformed one.
  if (!kept) return std::unexpected(std::move(kept).error());
  const core::JsonValue* secret = kept->find("secret");
  if (!is_page_secret(secret)) return std::unexpected(IoError::invalid_data(std::string(kInvalidStateFile)));
  return secret->as_text();
}

IoResult<std::string> keep_page_secret(const fs::path& service_dir) {
  auto kept = read_page_secret(service_dir);
  if (kept) return kept;
  const IoError& e = kept.error();
  const bool missing = e.kind == IoError::Kind::Os && e.code == std::errc::no_such_file_or_directory;
  // Only a missing or malformed secret is replaced. After another failure, such as a denied
  // permission, a good secret may still be there, so the error is returned and the file left
  // alone.
  if (!missing && e.kind != IoError::Kind::InvalidData) return kept;
  auto secret = new_control_token();
  if (!secret) return secret;
  core::JsonObject o;
  o.emplace("secret", *secret);
  // The new secret is returned only once it is stored, so a later read_page_secret finds the same
  // one the caller uses.
  if (auto written = write_service_state_file(service_dir / kPageSecretFile, core::JsonValue(std::move(o))); !written)
    return std::unexpected(std::move(written).error());
  return secret;
}

}  // namespace zu::viewer
