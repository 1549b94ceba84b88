#pragma once
// A throw-away folder for tests that need files: made under the system's temporary folder with its
// real path (so comparisons see no links), filled by the test, removed with everything in it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zu::core::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zu-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = std::filesystem::canonical(pattern);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ec;
    // Folders made unreadable by a test must open again before they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(std::string_view rel) const { return root_ / rel; }

  // Writes a file (its folders made as needed) and returns its path.
  std::filesystem::path write(std::string_view rel, std::string_view text) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
    return p;
  }
  std::filesystem::path mkdir(std::string_view rel) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }
  // A symbolic link at `rel` pointing to `target` as given (absolute or relative to the link).
  std::filesystem::path link(std::string_view rel, const std::filesystem::path& target) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
    return p;
  }
  // Copies a fixture folder of tests/fixtures into the tree and returns where it landed.
  std::filesystem::path copy_fixture(std::string_view fixture, std::string_view rel) const {
    auto to = root_ / rel;
    std::filesystem::create_directories(to);
    std::filesystem::copy(std::filesystem::path(ZU_FIXTURES_DIR) / fixture, to,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    return to;
  }

 private:
  std::filesystem::path root_;
};

// Runs a block with the working directory set to a folder, restoring it after.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& to) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~WorkingDirectory() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }

 private:
  std::filesystem::path saved_;
};

}  // namespace zu::core::testing
