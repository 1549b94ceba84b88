#include "core/util/path_text.hpp"

#include "core/json/utf8.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Step step = decode_utf8(bytes, i);
    if (step.valid)
      out.append(bytes.substr(i, step.length));
    else
      out += "\xEF\xBF\xBD";
    i += step.length;
  }
}

}  // namespace

std::string posix_path_text(const fs::path& path) {
  std::string out;
  bool first = true;
  for (const fs::path& c : path) {
    const std::string& name = c.native();
    if (name.empty() || (name == "." && !first)) continue;
    if (name == "/") {
      out = "/";
      first = false;
      continue;
    }
    if (!first && !out.ends_with('/')) out.push_back('/');
    append_lossy(out, name);
    first = false;
  }
  return out;
}

}  // namespace zu::core
