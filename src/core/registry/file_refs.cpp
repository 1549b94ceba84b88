// The registry's file references: one streaming read per file per plan, whichever way the file is named.

#include <fmt/format.h>

#include "core/media/media.hpp"
#include "core/project/project_paths.hpp"
#include "core/registry/node_registry.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

// Trailing slashes go first, so "a/b/" gives "b" and not an empty name; text without a slash is
// returned whole.
std::string file_ref_last_segment(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const std::size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// Only the hash is moved out of the digest, so its size can still be read afterwards.
FileRef file_ref(FileDigest digest, std::string kind, std::string name, const fs::path& path) {
  FileRef out;
  out.digest = std::move(digest.sha256);
  out.kind = std::move(kind);
  out.name = std::move(name);
  out.path = path.native();
  out.size = digest.size;
  return out;
}

}  // namespace

std::expected<FileRef, std::string> NodeRegistry::project_file_ref(std::string_view text) {
  // Must come before the join below: joining an absolute path with operator/ would discard root_.
  if (text.starts_with('/'))
    return std::unexpected("an absolute path is not a project file; write it as ./<path> inside the project");
  const fs::path p = root_ / fs::path(text);
  const std::optional<std::string> rel = project_relative_text(root_, p);
  if (!rel) return std::unexpected(fmt::format("{} is outside the project", text));
  // The normalized path is the cache key shared with input_file_ref, so spellings that normalize
  // alike share one read.
  const fs::path q = normalize_path(p);
  // Kind and name follow how this call names the file, even when another call read it first.
  if (auto it = file_cache_.find(q.native()); it != file_cache_.end()) {
    // A copy, so the new kind and name leave the cached entry as it was.
    FileRef out = it->second;
    out.kind = std::string(media_type_for_path(*rel));
    out.name = *rel;
    return out;
  }
  auto digest = digest_regular_file(q);
  if (!digest) return std::unexpected(std::move(digest).error());
  FileRef out = file_ref(std::move(*digest), std::string(media_type_for_path(*rel)), *rel, q);
  // Only a successful read is stored; after a failure the next call tries the file again.
  file_cache_.insert_or_assign(q.native(), out);
  return out;
}

// Unlike project_file_ref, this names the file by its last segment alone and lets the caller
// supply a kind.
std::expected<FileRef, std::string> NodeRegistry::input_file_ref(std::string_view text, std::string_view fallback_kind) {
  if (text.starts_with('/'))
    return std::unexpected(fmt::format("{} is an absolute path; name an input file relative to the project", text));
  const fs::path p = root_ / fs::path(text);
  std::error_code ec;
  // With the error_code overload a failed lookup yields false instead of throwing, so a missing
  // file and a directory get the same refusal.
  if (!fs::is_regular_file(p, ec)) return std::unexpected(fmt::format("no input file {}", text));
  const std::optional<std::string> rel = project_relative_text(root_, p);
  if (!rel) return std::unexpected(fmt::format("{} is outside the project", text));
  const fs::path q = normalize_path(p);
  std::string kind(media_type_for_path(*rel));
  // The fallback replaces only the kind "file". Settling this before the cache lookup makes hits
  // and fresh reads agree.
  if (kind == "file") kind = std::string(fallback_kind);
  if (auto it = file_cache_.find(q.native()); it != file_cache_.end()) {
    FileRef out = it->second;
    out.kind = std::move(kind);
    out.name = file_ref_last_segment(*rel);
    return out;
  }
  auto digest = digest_regular_file(q);
  if (!digest) return std::unexpected(fmt::format("{}: {}", text, digest.error()));
  FileRef out = file_ref(std::move(*digest), std::move(kind), file_ref_last_segment(*rel), q);
  file_cache_.insert_or_assign(q.native(), out);
  return out;
}

}  // namespace zu::core
