/*
 * Builds a canonical string for a path in one scan over its native text, then settles equality and
 * containment by comparing such strings.
 */
#include "core/util/path_eq.hpp"

#include <string_view>

namespace zu::core {

std::string path_key(const std::filesystem::path& path) {
  std::string_view text = path.native();
  std::string key;
  key.reserve(text.size());
  std::size_t i = 0;
  if (!text.empty() && text[0] == '/') {
    key += '/';
    while (i < text.size() && text[i] == '/') ++i;
  }
  bool first = true;
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(i, end - i);
    // "." counts only as the first component of a relative path.
    bool keep = !name.empty() && (name != "." || (first && key.empty()));
    if (keep) {
      // Written before a kept name, never after one, so "/a//b/" grows as "/", "/a", "/a/b"
      // without a trailing separator.
      if (!first) key += '/';
      key.append(name);
      first = false;
    }
    i = end + 1;
  }
  return key;
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::string p = path_key(path);
  const std::string f = path_key(folder);
  if (p == f) return true;
  // The root's key ends in its own "/", so the test below would look for a second one and reject
  // "/a".
  if (f == "/") return p.starts_with('/');
  return p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/';
}

bool path_eq(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() || path_key(a) == path_key(b);
}

}  // namespace zu::core
