/*
 * Writes small HTML pages that forward a browser to an address, and removes them again.
 * write_open_page checks the folder, creates a file under a random id, puts that id into the
 * address as "open", and records the path in a process-wide map. remove_open_page takes the id
 * back from a request and deletes the file by folder and by that map, while remove_open_pages
 * sweeps a folder by file name alone and leaves the map as it is.
 */
#include "viewer/http/open_page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "core/util/random_hex.hpp"
#include "core/util/unique_fd.hpp"
#include "core/util/write_all.hpp"

namespace zu::viewer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "open-";
constexpr std::string_view kSuffix = ".html";

// The ampersand needs escaping too: "?token=x&open=y" is written as "?token=x&amp;open=y", which
// the browser turns back when it reads the attribute.
std::string attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The error names "viewer page" in place of the real path, so the page's id does not appear in it.
core::ErrorRecord page_error(std::error_code failure) { return core::io_error_with_path("viewer page", failure); }

// The pages this process wrote, by id, wherever they lie.
struct Written {
  // Guards pages; both the writer and remove_open_page take it.
  std::mutex mutex;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, fs::path, std::less<>> pages;
};

// Allocated once and never freed, so the map stays usable while other static objects are destroyed
// at exit.
Written& written() {
  static Written* pages = new Written;
  return *pages;
}

// The id may come from a request's query and becomes part of a file name. Allowing just 32
// lower-case hexadecimal digits keeps out slashes and dots, so "../x" never reaches the file
// system.
bool is_page_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Unlinks the path when it is a regular file, never through a link.
void unlink_page(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace

std::string open_page_text(std::string_view url) {
  const std::string to = attribute(url);
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + to + "\">\n<title>Opening the viewer</title>\n</head>\n"
         "<body>\n<p>Opening the viewer. If nothing happens, <a href=\"" + to + "\">open it here</a>.</p>\n"
         "</body>\n</html>\n";
}

core::Result<fs::path> write_open_page(const fs::path& folder, std::string_view url) {
  struct stat st {};
  // lstat does not follow a link, so a link to a directory fails the S_ISDIR test below. The mode
  // test refuses any group or other bit: 0750 & 077 leaves 050 and is refused, 0700 leaves 0.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(page_error({errno, std::system_category()}));
  // The page is as secret as the address it holds.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(page_error(std::make_error_code(std::errc::permission_denied)));
  auto id = core::random_hex(16);
  if (!id) return std::unexpected(page_error(id.error()));
  fs::path path = folder / (std::string(kPrefix) + *id + std::string(kSuffix));
  // O_EXCL makes an existing name an error instead of a file to overwrite. That is why this
  // failure returns without unlinking, while later ones remove the file, which by then is known to
  // be this call's own.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(page_error({errno, std::system_category()}));
  std::error_code failed;
  // The umask may have cleared owner bits from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) failed = {errno, std::system_category()};
  // An address that already has a query, such as one ending in "?token=x", gets "&open=<id>"; one
  // without gets "?open=<id>".
  const std::string onward = std::string(url) + (url.find('?') == std::string_view::npos ? "?" : "&") + "open=" + *id;
  if (!failed) failed = core::write_all(fd.get(), open_page_text(onward));
  // Closed by hand because a write error may surface only here; release keeps the UniqueFd from
  // closing the descriptor a second time.
  if (!failed && ::close(fd.release()) != 0) failed = {errno, std::system_category()};
  if (failed) {
    ::unlink(path.c_str());
    return std::unexpected(page_error(failed));
  }
  std::lock_guard lock(written().mutex);
  written().pages.insert_or_assign(*id, path);
  return path;
}

void remove_open_page(const fs::path& folder, std::string_view id) {
  if (!is_page_id(id)) return;
  const std::string name = std::string(kPrefix) + std::string(id) + std::string(kSuffix);
  // When the page lies in this folder and is also in the map, the second unlink_page finds no file
  // and does nothing.
  if (!folder.empty()) unlink_page(folder / name);
  std::lock_guard lock(written().mutex);
  if (auto it = written().pages.find(id); it != written().pages.end()) {
    unlink_page(it->second);
    written().pages.erase(it);
  }
}

void remove_open_pages(const fs::path& folder) {
  // A folder that is missing or cannot be read sets ec, and the loop body never runs.
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    std::error_code kind;
    // symlink_status looks at the entry itself, so links and directories with a matching name are
    // left alone.
    if (it->symlink_status(kind).type() != fs::file_type::regular) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace zu::viewer
