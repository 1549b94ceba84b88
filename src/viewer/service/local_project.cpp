/*
 * Prepares and checks the `.zu/service` state tree under a project root. write_local_project
 * resolves the root first, then makes each folder from the outside in, since mkdir creates one
 * level at a time, and returns the paths and id that service_state_dir later takes as given. The
 * writing path refuses a link at each of the three folders, while find_catalog_dir follows one at
 * `.zu` only. System failures travel as errno values and refusals as fixed sentences through
 * io_error_other.
 */
#include "viewer/service/local_project.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json/json.hpp"
#include "core/json/utf8.hpp"
#include "core/util/unique_fd.hpp"
#include "runtime/store/atomic_file.hpp"
#include "viewer/read/run_file.hpp"

namespace zu::viewer {

namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so it must run before anything else that could overwrite
// it.
IoError errno_error() { return IoError::os_errno(errno); }

// lstat: the metadata of the path itself; ENOENT gives none.
IoResult<std::optional<struct stat>> own_metadata(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::optional<struct stat>();
  return std::unexpected(errno_error());
}

// Zero-width characters such as U+200B and U+FEFF are not in the set, so an exclusion file that
// starts with a byte order mark does not trim down to "*".
bool is_trim_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Unicode white space off both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text) {
  // Expects valid UTF-8, which check_exclusion_file establishes before trimming. The lead byte
  // gives the length: E3 80 80 has length 3, starts from 3, and two shifts by six bits make
  // 0x3000, a space to trim. A sequence running past the end yields U+FFFD, which is no space and
  // so stops the trimming.
  auto decode_at = [&](std::size_t i, std::size_t& length) -> char32_t {
    auto b = static_cast<unsigned char>(text[i]);
    length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + length > text.size()) return 0xFFFD;
    char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return c;
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length;
    if (!is_trim_space(decode_at(begin, length))) break;
    begin += length;
  }
  // Going backwards, the bytes of the form 10xxxxxx are skipped to find the lead byte before
  // decoding. Text that is all white space has already moved begin to the end, so this loop does
  // not run and the result is empty.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length;
    if (!is_trim_space(decode_at(start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

IoError io_error_other(std::string_view message) { return IoError::invalid_data(std::string(message)); }

namespace {
// The tag and the path are digested as one JSON list, so changing the tag, the order or the
// spelling of the path gives the project another id. A project moved to another folder gets a new
// id too.
std::string project_id_of(const fs::path& canonical_root) {
  core::JsonList parts{core::JsonValue("zu-local-project-v1"), core::JsonValue(canonical_root.string())};
  return core::digest_value(core::JsonValue(std::move(parts)));
}

// Sets the mode of a folder through a descriptor opened without following a link.
IoResult<void> set_folder_mode(const fs::path& path, unsigned mode) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A link at the last component can show up as ELOOP or, because O_DIRECTORY is also set, as
  // ENOTDIR; both get the same sentence.
  if (!fd) return std::unexpected(errno == ELOOP || errno == ENOTDIR ? io_error_other(kStateSymlink) : errno_error());
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return std::unexpected(errno_error());
  return {};
}

// With `restrict` false an existing folder keeps its mode, but a folder created here gets 0700
// either way. The loop repeats only when mkdir finds that the path has appeared since the lstat.
IoResult<void> ensure_state_dir(const fs::path& path, bool restrict) {
  for (;;) {
    auto st = own_metadata(path);
    if (!st) return std::unexpected(st.error());
    if (!*st) {
      if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;  // another process was quicker: check its folder
        return std::unexpected(errno_error());
      }
      // The umask may have narrowed nothing below 0700, but an explicit mode is the rule.
      return set_folder_mode(path, 0700);
    }
    // The metadata comes from lstat, so a link to a directory is refused here just as a plain file
    // is.
    if (!S_ISDIR((*st)->st_mode)) return std::unexpected(io_error_other(kStateSymlink));
    if (restrict) return set_folder_mode(path, 0700);
    return {};
  }
}

IoResult<void> check_exclusion_file(const fs::path& service_dir) {
  auto fd = open_run_file(service_dir, ".gitignore");
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!core::is_utf8(text)) return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  // White space around the star is accepted, so "*\n" passes, while "*\n!keep" does not.
  if (trim_unicode(text) != "*") return std::unexpected(io_error_other(kExclusionText));
  // The mode is set on the descriptor whose text was just checked, and only after it passed; a
  // file with other content is left as it was.
  if (::fchmod(fd->get(), 0600) != 0) return std::unexpected(errno_error());
  return {};
}


IoResult<void> ensure_exclusion_file(const fs::path& service_dir) {
  const fs::path target = service_dir / ".gitignore";
  auto st = own_metadata(target);
  if (!st) return std::unexpected(st.error());
  if (*st) return check_exclusion_file(service_dir);
  std::error_code written = runtime::write_new_file(target, "*\n", 0600);
  if (!written) return {};
  // The file appeared between the lstat and the write, so its content is judged like that of a
  // file found at the start.
  if (written == std::errc::file_exists) return check_exclusion_file(service_dir);
  return std::unexpected(IoError::os(written));
}

}  // namespace

IoResult<LocalProject> write_local_project(const fs::path& root, const fs::path& runs_setting) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(IoError::os(ec));
  if (!fs::is_directory(canonical, ec)) return std::unexpected(io_error_other(kRootNotDirectory));
  // The project id is a digest of JSON text, which holds only UTF-8.
  if (!core::is_utf8(canonical.native())) return std::unexpected(io_error_other(kRootNotUtf8));
  LocalProject project;
  project.root = canonical;
  project.service_dir = canonical / ".zu" / "service";
  // The user's own mode on an existing `.zu` is kept; only the service's folders below it are
  // forced to 0700. The exclusion file comes before `entries`, so Git already ignores that folder
  // when it appears.
  if (auto r = ensure_state_dir(canonical / ".zu", false); !r) return std::unexpected(r.error());
  if (auto r = ensure_state_dir(project.service_dir, true); !r) return std::unexpected(r.error());
  if (auto r = ensure_exclusion_file(project.service_dir); !r) return std::unexpected(r.error());
  if (auto r = ensure_state_dir(project.service_dir / "entries", true); !r) return std::unexpected(r.error());
  project.project_id = project_id_of(canonical);
  // The runs folder is neither created nor checked here. With the root /work/app, "runs" becomes
  // /work/app/runs and "/data/runs" stays as it is.
  project.runs_dir = runs_setting.is_absolute() ? runs_setting : canonical / runs_setting;
  return project;
}

IoResult<void> service_state_dir(const LocalProject& project) {
  for (const fs::path& path : {project.root / ".zu", project.service_dir, project.service_dir / "entries"}) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_other(kStateUnavailable));
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(IoError::os(ec));
    // lstat looks only at the last component, so this comparison is what catches a link higher up.
    // It relies on project.root being canonical, as write_local_project leaves it.
    if (canonical != path) return std::unexpected(io_error_other(kStateUnavailable));
  }
  return {};
}

IoResult<std::optional<fs::path>> find_catalog_dir(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(IoError::os(ec));
  struct stat st;
  fs::path zu = canonical / ".zu";
  // stat follows links, so a linked `.zu` is accepted and resolved below; a link whose target is
  // missing counts as no catalog.
  if (::stat(zu.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>();
    return std::unexpected(errno_error());
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_other(kStateUnavailable));
  fs::path folder = fs::canonical(zu, ec);
  if (ec) return std::unexpected(IoError::os(ec));
  // The path grows with each turn, from `service` to `service/entries`, so after the loop it names
  // the catalog folder itself.
  for (const char* name : {"service", "entries"}) {
    folder /= name;
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<fs::path>();
      return std::unexpected(errno_error());
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_other(kStateUnavailable));
  }
  return std::optional<fs::path>(folder);
}

}  // namespace zu::viewer
