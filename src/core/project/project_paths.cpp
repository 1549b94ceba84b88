#include "core/project/project_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json/utf8.hpp"
#include "core/util/path_normalization.hpp"
#include "core/util/read_to_end.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::core {
namespace fs = std::filesystem;

fs::path normalize_path(const fs::path& path) { return make_absolute(path); }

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

std::error_code last_error() { return {errno, std::generic_category()}; }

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

std::optional<std::string> project_relative_text(const fs::path& root, const fs::path& path) {
  const fs::path r = normalize_path(root);
  const fs::path q = normalize_path(path);
  if (!path_starts_with(q, r)) return std::nullopt;
  return posix_path_text(path_rest(q, r));
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path) {
  // Opened first and checked through the descriptor, so the file read is the file checked.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    std::error_code failure = last_error();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::unexpected("not a file");
    return std::unexpected(io_error_text(failure));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_text(last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a file");
  auto bytes = read_to_end(fd.get());
  if (!bytes) return std::unexpected(io_error_text(bytes.error()));
  return std::move(*bytes);
}

Result<std::optional<std::string>> read_optional_project_file(const fs::path& root, std::string_view text) {
  if (text.starts_with('/')) return std::nullopt;
  const fs::path p = root / fs::path(text);
  if (!project_relative_text(root, p)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto bytes = read_regular_file(p);
  if (!bytes) return std::unexpected(ErrorRecord{std::string(text) + ": " + bytes.error(), ErrorClass::Io});
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace zu::core
