#include "runtime/runner/drive/placed_file.hpp"

#include "runtime/folder/run_files.hpp"
#include "runtime/paths/work_paths.hpp"

namespace zu::runtime {

std::expected<void, std::string> place_file(const Store& store, const std::filesystem::path& folder,
                                            std::string_view folder_text, std::string_view name,
                                            std::string_view digest) {
  std::string place = join_path_text(folder_text, name);
  auto source = digest_path(store, digest);
  if (!source) return std::unexpected("cannot place " + place + ": " + source.error().message());
  auto placed = place_run_file(folder, name, *source);
  if (!placed) {
    // A damaged stored file, or what took its name, is no longer in the store: set aside (kept), so the
    // next run makes it.
    if (placed.error().kind == IoError::Kind::InvalidData &&
        (placed.error().message == kStoredCopyDamaged || placed.error().message == kStoredCopyNotAFile))
      (void)set_aside_damaged_file(store, digest);
    return std::unexpected("cannot place " + place + ": " + placed.error().short_text());
  }
  return {};
}

}  // namespace zu::runtime
