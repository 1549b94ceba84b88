/*
 * Works out how a path reads beside a base folder by comparing components as text, handing the
 * cases that need no shared root to `relative_path_text`, and strips backticks from wording.
 */
#include "runtime/calls/display_paths.hpp"

#include <vector>

#include "runtime/host/wording.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    std::string text = part.string();
    // A trailing slash yields an empty last component; skipping it makes a/b/ and a/b compare
    // equal.
    if (text.empty()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// Whether `path` lies under `folder`, component by component.
bool lies_under(const fs::path& path, const fs::path& folder) {
  auto p = components(path);
  auto f = components(folder);
  // Equal paths pass both this test and the loop, so a folder counts as lying under itself.
  if (f.size() > p.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (p[i] != f[i]) return false;
  return true;
}

}  // namespace

std::string shared_root_relative_path(const fs::path& target, const fs::path& base) {
  auto t = components(target);
  auto b = components(base);
  std::size_t shared = 0;
  while (shared < t.size() && shared < b.size() && t[shared] == b[shared]) ++shared;
  // Absolute POSIX paths share at least the leading "/", so this is met by paths such as a
  // relative one beside an absolute one.
  if (shared == 0) return t.empty() ? std::string(".") : t.back();
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '/';
    out += part;
  };
  // For target /r/a/x and base /r/b/c, "/" and "r" are shared; b and c each give "..", and the
  // result is ../../a/x.
  for (std::size_t i = shared; i < b.size(); ++i) add("..");
  for (std::size_t i = shared; i < t.size(); ++i) add(t[i]);
  return out.empty() ? std::string(".") : out;
}

std::string relative_display_path(const fs::path& path, const fs::path& base, const std::optional<fs::path>& root) {
  if (root && !lies_under(path, base) && lies_under(path, *root) && lies_under(base, *root))
    return shared_root_relative_path(path, base);
  return relative_path_text(path, base);
}

std::string strip_backticks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '`') out += c;
  return out;
}

}  // namespace zu::runtime
