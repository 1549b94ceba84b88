/*
 * Walks the components of a path once and joins the kept ones, passing each through
 * append_lossy_utf8.
 */
#include "core/util/path_text.hpp"

#include "core/text/lossy_utf8.hpp"

namespace zu::core {
namespace fs = std::filesystem;

std::string posix_path_text(const fs::path& path) {
  std::string out;
  bool first = true;
  for (const fs::path& c : path) {
    const std::string& name = c.native();
    if (name.empty() || (name == "." && !first)) continue;
    if (name == "/") {
      out.assign(1, '/');
      first = false;
      continue;
    }
    // After the root `out` already ends in "/", so "/a" does not become "//a".
    if (!first && !out.ends_with('/')) out.push_back('/');
    append_lossy_utf8(out, name);
    first = false;
  }
  return out;
}

}  // namespace zu::core
