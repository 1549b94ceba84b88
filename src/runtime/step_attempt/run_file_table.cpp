/*
 * Holds file references by digest behind one mutex, so threads serving the same attempt can use it
 * at once.
 */
#include "runtime/step_attempt/run_file_table.hpp"

namespace zu::runtime {

bool RunFileTable::insert_file_ref(core::FileRef file) {
  std::lock_guard lock(lock_);
  // The key needs its own copy, since moving `file` into the entry takes its digest along.
  std::string digest = file.digest;
  return files_.try_emplace(std::move(digest), std::move(file)).second;
}

std::optional<core::FileRef> RunFileTable::lookup_run_file(std::string_view digest) const {
  std::lock_guard lock(lock_);
  auto it = files_.find(digest);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zu::runtime
