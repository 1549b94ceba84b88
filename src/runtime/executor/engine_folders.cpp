/*
 * Builds the folder list from the optional first path and the texts in order, filtering each
 * candidate by its last name and by the folders already kept.
 */
#include "runtime/executor/engine_folders.hpp"

#include <algorithm>

#include "core/util/path_eq.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

// The last component that names something: trailing separators and "." steps do not count.
bool has_final_name(const fs::path& path) {
  std::optional<fs::path> last;
  for (const fs::path& part : path)
    if (!part.empty() && part != ".") last = part;
  // /work/app/. ends in app and is kept; /, an empty path and a/.. are dropped.
  return last && *last != ".." && *last != path.root_directory() && *last != path.root_name();
}

}  // namespace

std::vector<fs::path> collect_engine_folders(const std::optional<fs::path>& first, const std::vector<std::string>& texts) {
  std::vector<fs::path> candidates;
  if (first) candidates.push_back(*first);
  for (const std::string& t : texts) candidates.emplace_back(t);
  std::vector<fs::path> folders;
  for (fs::path& c : candidates) {
    if (!has_final_name(c)) continue;
    // Compared with kept folders only, so the earliest of equal candidates stays.
    if (std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return core::path_eq(f, c); })) continue;
    folders.push_back(std::move(c));
  }
  return folders;
}

}  // namespace zu::runtime
