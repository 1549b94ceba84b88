#include "core/util/path_normalization.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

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

  if (fs::path real = fs::canonical(absolute, ec); !ec) return real;

  // Rebuilt component by component, the pending ones kept in reverse so that a link's target can be
  // put in front of them. Once a prefix does not exist, nothing below it can, so the file system is
  // asked again only after ".." has climbed back into the part that exists.
  std::vector<fs::path> pending;
  for (const fs::path& c : absolute) pending.push_back(c);
  std::reverse(pending.begin(), pending.end());
  fs::path result;
  std::size_t missing = 0;  // trailing components of `result` that do not exist
  int links = 0;
  while (!pending.empty()) {
    fs::path c = std::move(pending.back());
    pending.pop_back();
    const std::string& name = c.native();
    if (name.empty() || name == ".") continue;
    if (name == "/") {
      if (result.empty()) result = "/";
      continue;
    }
    if (name == "..") {
      if (result.has_relative_path()) {
        result = result.parent_path();
        if (missing > 0) --missing;
      }
      continue;
    }
    fs::path next = result / c;
    if (missing > 0) {
      result = std::move(next);
      ++missing;
      continue;
    }
    if (fs::path real = fs::canonical(next, ec); !ec) {
      result = std::move(real);
      continue;
    }
    // A link whose target is missing still names where a file would be: resolve it as written, so
    // that no link leads the missing rest anywhere but where the link points.
    if (fs::is_symlink(fs::symlink_status(next, ec)) && links < kMaxLinks) {
      fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        ++links;
        if (target.is_absolute()) result.clear();
        std::vector<fs::path> parts(target.begin(), target.end());
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
        continue;
      }
    }
    result = std::move(next);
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
