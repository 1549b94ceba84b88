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
    if (text.empty()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// Whether `path` lies under `folder`, component by component.
bool lies_under(const fs::path& path, const fs::path& folder) {
  auto p = components(path);
  auto f = components(folder);
  if (f.size() > p.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (p[i] != f[i]) return false;
  return true;
}

}  // namespace

std::string relative_display_path(const fs::path& path, const fs::path& base, const std::optional<fs::path>& root) {
  if (root && !lies_under(path, base) && lies_under(path, *root) && lies_under(base, *root))
    return relative_path(path, base);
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
