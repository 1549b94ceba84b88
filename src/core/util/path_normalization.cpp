#include "core/util/path_normalization.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <system_error>
#include <vector>

#include "core/util/unique_fd.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

// As many links as the system itself follows in one lookup.
constexpr int kMaxLinks = 40;

bool is_empty_component(const fs::path& c) { return c.native().empty(); }

// The first component at or after `it` that compares (empty ones skipped).
fs::path::const_iterator skip_empty(fs::path::const_iterator it, fs::path::const_iterator end) {
  while (it != end && is_empty_component(*it)) ++it;
  return it;
}

}  // namespace

fs::path make_absolute(const fs::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::current_path(ec) / path;
  if (ec) absolute = path;

  // Rebuilt component by component, each looked up in the folder opened before it, so that a path costs
  // one lookup per component: realpath(3) looks up every prefix again, and past PATH_MAX it cannot
  // answer at all (a workflow 2,000 folders deep took minutes of readlink). The pending
  // components are kept in reverse so that a link's target can be put in front of them. Once a prefix
  // does not exist, nothing below it can, so the file system is asked again only after ".." has climbed
  // back into the part that exists.
  std::vector<fs::path> pending;
  for (const fs::path& c : absolute) pending.push_back(c);
  std::reverse(pending.begin(), pending.end());
  fs::path result;
  UniqueFd folder;  // the folder `result` names while nothing is missing; none for the working directory
  auto folder_fd = [&] { return folder ? folder.get() : AT_FDCWD; };
  std::size_t missing = 0;  // trailing components of `result` that are no folder opened
  int links = 0;
  while (!pending.empty()) {
    fs::path c = std::move(pending.back());
    pending.pop_back();
    const std::string& name = c.native();
    if (name.empty() || name == ".") continue;
    if (name == "/") {
      if (result.empty()) {
        result = "/";
        folder = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      continue;
    }
    if (name == "..") {
      if (result.has_relative_path()) {
        result = result.parent_path();
        if (missing > 0) {
          --missing;
        } else {
          folder = UniqueFd(::openat(folder_fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
      }
      continue;
    }
    if (missing > 0 || (!folder && result.is_absolute())) {
      result /= c;
      ++missing;
      continue;
    }
    struct stat st;
    if (::fstatat(folder_fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result /= c;
      missing = 1;
      continue;
    }
    // A link, whether its target exists or not, is replaced by its target: what follows is looked up
    // where the link points.
    if (S_ISLNK(st.st_mode) && links < kMaxLinks) {
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
      const ssize_t n = ::readlinkat(folder_fd(), name.c_str(), target.data(), target.size());
      if (n > 0 && static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        ++links;
        const fs::path to(target);
        if (to.is_absolute()) {
          result.clear();
          folder = UniqueFd();
        }
        std::vector<fs::path> parts(to.begin(), to.end());
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
        continue;
      }
    }
    result /= c;
    if (S_ISDIR(st.st_mode)) {
      if (UniqueFd next(::openat(folder_fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); next) {
        folder = std::move(next);
        continue;
      }
    }
    // A file, or a folder that cannot be opened: nothing below it is looked up.
    missing = 1;
  }
  return result;
}

fs::path normalize_lexically(const fs::path& path) {
  fs::path result;
  std::size_t removable = 0;  // trailing components that a ".." may take away
  for (const fs::path& c : path) {
    const std::string& name = c.native();
    if (name.empty() || name == ".") continue;
    if (name == "/" && result.empty()) {
      result = "/";
      continue;
    }
    if (name == "..") {
      if (removable > 0) {
        result = result.parent_path();
        --removable;
      } else {
        result /= c;
      }
      continue;
    }
    result /= c;
    ++removable;
  }
  return result;
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin(), pe = path.end();
  auto q = prefix.begin(), qe = prefix.end();
  for (;;) {
    p = skip_empty(p, pe);
    q = skip_empty(q, qe);
    if (q == qe) return true;
    if (p == pe || p->native() != q->native()) return false;
    ++p;
    ++q;
  }
}

fs::path path_rest(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin(), pe = path.end();
  auto q = prefix.begin(), qe = prefix.end();
  for (;;) {
    p = skip_empty(p, pe);
    q = skip_empty(q, qe);
    if (q == qe || p == pe) break;
    ++p;
    ++q;
  }
  fs::path rest;
  for (; p != pe; ++p)
    if (!is_empty_component(*p)) rest /= *p;
  return rest;
}

}  // namespace zu::core
