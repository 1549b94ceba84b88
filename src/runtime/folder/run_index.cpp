/*
 * Records, finds, lists and removes the small JSON files that remember where run folders lie. A
 * folder becomes a text through run_relative_path, and the hash of that text names the file, so
 * recording, lookup and removal reach it directly while listing reads the directory. The state
 * lives on disk alone. Removal does not take the lock by itself: a caller that wants it calls
 * lock_runs_index first and keeps the returned descriptor.
 */
#include "runtime/folder/run_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"
#include "core/record/codec.hpp"
#include "core/util/open_retrying.hpp"
#include "core/util/path_eq.hpp"
#include "runtime/store/atomic_file.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must come before another call that may change it, such as the unlink after a
// failed rename.
IoError last_error() { return IoError::os_errno(errno); }

using core::open_retrying;

// Loops because write may take fewer bytes than offered: with 10 bytes and a return of 4, the view
// shrinks to the last 6 and goes round again. An interrupted call is repeated.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The file's bytes when it is a regular file (its own type) of at most the limit; none otherwise.
std::optional<std::string> read_small_regular_file(const fs::path& path, std::uint64_t limit) {
  struct stat st;
  // lstat looks at the name itself, so a link is refused here, and a FIFO is turned away before an
  // open that could block on it. O_NOFOLLOW repeats the link check for a name that changes in
  // between.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
    return std::nullopt;
  int raw = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) return std::nullopt;
  core::UniqueFd fd(raw);
  // One byte more than the limit is enough to notice a file that grew after lstat: with a limit of
  // 65,536, having read 65,537 bytes means too large.
  std::string bytes(static_cast<std::size_t>(limit) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

// An index entry: the run folder, relative to the index's root where it lies below it.
struct IndexEntry {
  std::string folder;
};

constexpr auto kIndexEntry =
    core::record<IndexEntry>("struct IndexEntry", core::RecordForm::ObjectOnly, core::UnknownMembers::Skip,
                             core::member<&IndexEntry::folder>("folder", core::TextCodec{}));

// The `folder` text of an entry's bytes: one UTF-8 JSON document, an object with a text `folder`.
std::optional<std::string> entry_folder(std::string_view bytes) {
  if (!core::is_utf8(bytes)) return std::nullopt;
  auto doc = core::parse_json(bytes);
  if (!doc) return std::nullopt;
  auto entry = core::read_with(kIndexEntry, std::move(*doc));
  if (!entry) return std::nullopt;
  return std::move(entry->folder);
}

// An index text below the root as a path, or none when one of its components is not a plain name.
std::optional<fs::path> folder_from_index_text(const fs::path& root, std::string_view text) {
  if (text == ".") return root;
  // run_relative_path stores the full path of a folder outside the root, so such a text is taken
  // as it stands.
  if (text.starts_with('/')) return fs::path(text);
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  fs::path out = root;
  bool first = true;
  std::size_t at = 0;
  // For root `/p`, `a//b/./c` gives `/p/a/b/c`, while `./a` and `a/../b` give none. After the last
  // piece `at` lands one past the size, which ends the loop: for `a/b` it goes 0, 2, 4.
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    if (piece == "..") return std::nullopt;
    if (piece == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    out /= std::string(piece);
  }
  return out;
}

// Makes one folder, 0700 when this call made it; an existing one is left as it is.
IoResult<void> make_private_folder(const fs::path& path) {
  // The umask can narrow what mkdir grants, so chmod sets the exact mode afterwards. EEXIST is
  // success because another invocation may have made the folder since the caller's check.
  if (::mkdir(path.c_str(), 0777) == 0) {
    if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(last_error());
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected(last_error());
}

// Makes `.zu` and `.zu/runs` when missing (one level each) and writes the `.gitignore` "*\n" when
// nothing has that name. "{} is not a folder" (invalid input) for a parent or index that is something
// else; a linked index counts as something else.
IoResult<void> make_runs_index_folder(const fs::path& index) {
  fs::path parent = index.has_parent_path() ? index.parent_path() : index;
  struct stat st;
  // stat follows links, so `.zu` may itself be a link to a folder, unlike the index below it.
  if (::stat(parent.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(last_error());
    if (auto made = make_private_folder(parent); !made) return made;
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::invalid_input(fmt::format("{} is not a folder", parent.string())));
  }
  if (::lstat(index.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(last_error());
    if (auto made = make_private_folder(index); !made) return made;
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::invalid_input(fmt::format("{} is not a folder", index.string())));
  }
  const fs::path gitignore = index / ".gitignore";
  if (::lstat(gitignore.c_str(), &st) == 0) return {};
  // Written beside its final name so that rename shows the finished file at once. Two invocations
  // doing this together write the same two bytes, so it does not matter whose rename comes last.
  const fs::path temp = index / folder_temp_name();
  int raw = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return std::unexpected(last_error());
  core::UniqueFd fd(raw);
  if (std::error_code ec = write_all(fd.get(), "*\n")) {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(IoError::os(ec));
  }
  fd.reset();
  if (::rename(temp.c_str(), gitignore.c_str()) != 0) {
    IoError failure = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(failure);
  }
  return {};
}

}  // namespace

fs::path runs_index_path(const fs::path& root) { return root / ".zu" / "runs"; }

std::string run_index_entry_name(std::string_view relative) { return core::sha256_hex(relative) + ".json"; }

// With keys `/p` and `/p/runs/a` the result is `runs/a`; `/pq` does not match `/p`, because a
// slash must follow the prefix. A base of `/` has its own branch since its key already ends in
// that slash.
IoResult<std::string> run_relative_path(const fs::path& base, const fs::path& target) {
  const std::string base_key = core::path_key(base);
  const std::string target_key = core::path_key(target);
  std::string text;
  if (target_key == base_key) {
    text = ".";
  } else if (base_key == "/" && target_key.starts_with('/')) {
    text = target_key.substr(1);
  } else if (!base_key.empty() && target_key.size() > base_key.size() + 1 && target_key.starts_with(base_key) &&
             target_key[base_key.size()] == '/') {
    text = target_key.substr(base_key.size() + 1);
  } else {
    text = target.native();
  }
  if (!core::is_utf8(text)) return std::unexpected(IoError::invalid_input("the run folder's path is not UTF-8"));
  return text;
}

IoResult<void> record_run_in_index(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  // Resolving the folder needs it to exist, so a missing one is an error here.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(IoError::os(ec));
  return record_run_path_in_index(root, canonical);
}

IoResult<void> record_run_path_in_index(const fs::path& root, const fs::path& canonical) {
  auto relative = run_relative_path(root, canonical);
  if (!relative) return std::unexpected(relative.error());
  const fs::path index = runs_index_path(root);
  if (auto made = make_runs_index_folder(index); !made) return made;
  const fs::path entry = index / run_index_entry_name(*relative);
  struct stat st;
  if (::lstat(entry.c_str(), &st) == 0) return {};

  const fs::path temp = index / folder_temp_name();
  int raw = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return std::unexpected(last_error());
  core::UniqueFd fd(raw);
  std::string line = core::compact_json(kIndexEntry.put(IndexEntry{*relative}));
  line += '\n';
  // The first failure is kept and skips the later steps, so the temporary name is removed on
  // success and failure alike. After a successful link the contents live on under the entry's
  // name.
  std::error_code failure = write_all(fd.get(), line);
  if (!failure && ::fsync(fd.get()) != 0) failure = {errno, std::system_category()};
  fd.reset();
  // The entry appears only as a whole, flushed file; a name already there (another invocation
  // recorded the same folder meanwhile) wins.
  if (!failure && ::link(temp.c_str(), entry.c_str()) != 0 && errno != EEXIST) failure = {errno, std::system_category()};
  ::unlink(temp.c_str());
  if (failure) return std::unexpected(IoError::os(failure));
  return {};
}

IoResult<bool> remove_run_index_entry(const fs::path& root, const fs::path& folder) {
  auto relative = run_relative_path(root, folder);
  // Recording refuses a path that is not UTF-8 as well, so there is no entry of its making to
  // remove.
  if (!relative) return false;
  const fs::path entry = runs_index_path(root) / run_index_entry_name(*relative);
  if (::unlink(entry.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(last_error());
}

IoResult<std::vector<fs::path>> list_run_index(const fs::path& root) {
  std::vector<fs::path> folders;
  const fs::path index = runs_index_path(root);
  DIR* dir = ::opendir(index.c_str());
  if (!dir) {
    if (errno == ENOENT) return folders;
    return std::unexpected(last_error());
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared before each call to
    // tell the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return std::unexpected(last_error());
      break;
    }
    std::string_view name = entry->d_name;
    // An entry's name is 64 hex digits plus the 5 characters of `.json`, 69 in all, so the lock
    // and `.gitignore` are passed over. From here on, a file that does not hold up fails the whole
    // listing.
    if (name.size() != 69 || !name.ends_with(".json") || !core::is_lower_hex(name.substr(0, 64))) continue;
    auto not_an_entry = [&] {
      return std::unexpected(IoError::invalid_data(fmt::format(".zu/runs/{} is not a run index entry", name)));
    };
    const fs::path path = index / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxIndexEntryBytes) return not_an_entry();
    int raw = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (raw < 0) return std::unexpected(last_error());
    core::UniqueFd fd(raw);
    std::string bytes(kMaxIndexEntryBytes + 1, '\0');
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (n == 0 || (got += static_cast<std::size_t>(n)) == bytes.size()) break;
    }
    if (got > kMaxIndexEntryBytes) return not_an_entry();
    bytes.resize(got);
    auto text = entry_folder(bytes);
    // Hashing the stored text again catches an entry that was copied to another name or whose
    // folder text was edited.
    if (!text || run_index_entry_name(*text) != name) return not_an_entry();
    auto folder = folder_from_index_text(root, *text);
    if (!folder) return not_an_entry();
    folders.push_back(std::move(*folder));
  }
  return folders;
}

IoResult<core::UniqueFd> lock_runs_index(const fs::path& root, const NoteSink& notes) {
  const fs::path index = runs_index_path(root);
  if (auto made = make_runs_index_folder(index); !made) return std::unexpected(made.error());
  int raw = open_retrying((index / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (raw < 0) return std::unexpected(last_error());
  core::UniqueFd fd(raw);
  // The first attempt does not block, so that the note goes out only when there is a wait. Both
  // loops repeat a call that a signal interrupted.
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  if (errno != EWOULDBLOCK) return std::unexpected(last_error());
  notes("waiting for another zezuv-ud runs remove to finish");
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_error());
  return fd;
}

bool run_index_records_folder(const fs::path& folder, const fs::path& root) {
  auto relative = run_relative_path(root, folder);
  if (!relative) return false;
  auto bytes = read_small_regular_file(runs_index_path(root) / run_index_entry_name(*relative), kMaxIndexEntryBytes);
  if (!bytes) return false;
  auto text = entry_folder(*bytes);
  return text && *text == *relative;
}

// Each candidate asks for a different entry: for `/p/runs/a`, the folder itself is asked for `.`,
// `/p/runs` for `a` and `/p` for `runs/a`. The climb stops where parent_path gives nothing or the
// same path, as for `/`. The fallback comes last and may record a folder outside it by its full
// path.
std::optional<fs::path> find_ancestor(const fs::path& folder, const fs::path& fallback) {
  for (fs::path candidate = folder;;) {
    if (run_index_records_folder(folder, candidate)) return candidate;
    fs::path parent = candidate.parent_path();
    if (parent.empty() || parent == candidate) break;
    candidate = std::move(parent);
  }
  if (run_index_records_folder(folder, fallback)) return fallback;
  return std::nullopt;
}

}  // namespace zu::runtime
