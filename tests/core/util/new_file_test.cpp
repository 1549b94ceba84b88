/*
 * Checks that creating a file and renaming a directory both refuse a name already taken, a
 * dangling link included, and that a refused rename leaves its source in place. Each test works in
 * a temporary directory of its own, removed when the test ends.
 */
#include "core/util/new_file.hpp"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

namespace zu::core {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the name it chose over the X's, so the pattern must be writable.
    std::string pattern = (fs::temp_directory_path() / "zu-newfile-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(OpenNewFile, CreatesOnlyWhereNothingIs) {
  TempDir dir;
  auto made = open_new_file(dir.path / "a");
  ASSERT_TRUE(made);
  EXPECT_EQ(open_new_file(dir.path / "a").error(), std::errc::file_exists);
  fs::create_symlink(dir.path / "nowhere", dir.path / "dangling");
  EXPECT_EQ(open_new_file(dir.path / "dangling").error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dir.path / "nowhere")) << "a link is never followed to create its target";
  EXPECT_GE(::fcntl(made->get(), F_GETFD) & FD_CLOEXEC, 1);
}

TEST(RenameNoReplace, RefusesAnExistingTarget) {
  TempDir dir;
  fs::create_directory(dir.path / "from");
  // Plain rename would silently replace an empty directory.
  fs::create_directory(dir.path / "to");
  EXPECT_EQ(rename_no_replace(dir.path / "from", dir.path / "to"), std::errc::file_exists);
  EXPECT_TRUE(fs::exists(dir.path / "from"));
  EXPECT_FALSE(rename_no_replace(dir.path / "from", dir.path / "moved"));
  EXPECT_TRUE(fs::exists(dir.path / "moved"));
  EXPECT_FALSE(fs::exists(dir.path / "from"));
}

}  // namespace
}  // namespace zu::core
