#include "core/util/exit_files.hpp"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace zu::core {

namespace {

struct ExitFiles {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};

ExitFiles& exit_files() {
  // Never destroyed: a forced exit may remove from any thread while statics unwind.
  static ExitFiles* files = new ExitFiles;
  return *files;
}

}  // namespace

void remove_at_exit(std::filesystem::path path) {
  std::lock_guard lock(exit_files().mutex);
  exit_files().paths.push_back(std::move(path));
}

void remove_exit_files() {
  std::vector<std::filesystem::path> taken;
  {
    std::lock_guard lock(exit_files().mutex);
    taken.swap(exit_files().paths);
  }
  for (const auto& path : taken) ::unlink(path.c_str());
}

}  // namespace zu::core
