/*
 * Places paths below a project root by comparing normal forms, and digests a file only once its
 * text has proved to lie inside that root.
 */
#include "core/project/project_paths.hpp"

#include "core/util/path_normalization.hpp"

namespace zu::core {
namespace fs = std::filesystem;

fs::path normalize_path(const fs::path& path) { return make_absolute(path); }

std::optional<std::string> project_relative_text(const fs::path& root, const fs::path& path) {
  const fs::path r = normalize_path(root);
  const fs::path q = normalize_path(path);
  if (!path_starts_with(q, r)) return std::nullopt;
  return posix_path_text(path_rest(q, r));
}

Result<std::optional<FileDigest>> digest_optional_project_file(const fs::path& root, std::string_view text) {
  if (text.starts_with('/')) return std::nullopt;
  const fs::path p = root / fs::path(text);
  // Text such as "../x" climbs out of the root, and a link may lead out too; only the normal forms
  // show it, so this comes before the file is touched.
  if (!project_relative_text(root, p)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto digest = digest_regular_file(p);
  if (!digest) return std::unexpected(ErrorRecord{std::string(text) + ": " + digest.error(), ErrorClass::Io});
  return std::optional<FileDigest>(std::move(*digest));
}

}  // namespace zu::core
