/*
 * Converts between the lock document and a sorted key-to-digest map. Reading checks the file's
 * status first, so that a missing file counts as an empty lock and not an error, then loads the
 * checked document and copies its nodes. Writing only produces text; putting it on disk is left to
 * the caller.
 */
#include "core/project/lock_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/documents/document_validation.hpp"
#include "core/yaml/writer.hpp"

namespace zu::core {
namespace fs = std::filesystem;

Result<LockMap> read_lock_file(const fs::path& root) {
  const fs::path path = root / kLockFileName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT means there is no lock; any other stat error, such as a denied permission, is
    // reported.
    if (errno == ENOENT) return LockMap{};
    return std::unexpected(io_error_with_path(kLockFileName, std::error_code(errno, std::generic_category())));
  }
  ZU_TRY(document, read_checked_document(path, kLockFileName, DocumentKind::Lock));
  LockMap lock;
  const JsonValue* nodes = document.find("nodes");
  // A document without a nodes mapping yields an empty lock.
  if (!nodes || !nodes->is_object()) return lock;
  for (const auto& [key, digest] : nodes->as_object()) {
    if (!digest.is_text())
      return fail(ErrorClass::Document, std::string(kLockFileName) + ": nodes." + key + ": a digest is text");
    lock.insert_or_assign(key, digest.as_text());
  }
  return lock;
}

Result<LockMap> read_project_lock(const fs::path& root) {
  struct stat st {};
  // Any lstat failure counts as no lock. A dangling link passes this test, but read_lock_file then
  // follows it, gets ENOENT and also returns an empty map.
  if (::lstat((root / kLockFileName).c_str(), &st) != 0) return LockMap{};
  return read_lock_file(root);
}

Result<std::string> write_lock(const LockMap& lock) {
  JsonObject nodes;
  nodes.reserve(lock.size());
  for (const auto& [key, digest] : lock) nodes.insert_or_assign(key, digest);
  JsonObject document;
  document.insert_or_assign("zu", "lock/v1");
  document.insert_or_assign("nodes", std::move(nodes));
  auto yaml = write_yaml(JsonValue(std::move(document)));
  if (!yaml) return fail(ErrorClass::Document, std::string(kLockFileName) + ": " + yaml.error().message);
  return "# vo.rude: the source behind each versioned node type; commit it\n" + *yaml;
}

}  // namespace zu::core
