/*
 * Replaces the project's lock file by writing a temporary file in full and then persisting it
 * under the final name.
 */
#include "cli/verbs/nodes/lock_file_store.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/project/lock_file.hpp"
#include "runtime/store/atomic_file.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

fs::path lock_temp_path(const fs::path& root) {
  return root / fmt::format(".{}.{}.tmp", core::kLockFileName, ::getpid());
}

core::Result<void> store_lock_file(const fs::path& root, std::string_view text) {
  const fs::path temp = lock_temp_path(root);
  // Each failing step ends here. The error code is passed by value, so whatever unlink does to
  // errno cannot change the reported reason.
  auto failed = [&](std::error_code failure) -> core::Result<void> {
    ::unlink(temp.c_str());
    return std::unexpected(core::io_error_with_path(core::kLockFileName, failure));
  };
  auto file = runtime::create_temp_file_at(temp);
  if (!file) return failed(file.error());
  if (auto e = file->write_all(text)) return failed(e);
  if (auto e = runtime::persist(std::move(*file), root / core::kLockFileName, false)) return failed(e);
  return {};
}

}  // namespace zu::cli
