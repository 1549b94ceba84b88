// A folder's entries read through one buffer: every entry once with its type, past the buffer too, and
// the failure of a descriptor that is no folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "../temp_tree.hpp"
#include "core/util/folder_entries.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::core {
namespace {

TEST(FolderEntries, EveryEntryOnceWithItsTypeAcrossManyReads) {
  testing::TempTree tree;
  std::map<std::string, unsigned char> expected;
  // Long names, so the entries fill the buffer many times over.
  for (int i = 0; i < 1500; ++i) {
    const std::string name = std::string(100, 'f') + std::to_string(i);
    tree.write(name, "x");
    expected[name] = DT_REG;
  }
  ASSERT_EQ(::mkdir((tree / "sub").c_str(), 0700), 0);
  expected["sub"] = DT_DIR;
  ASSERT_EQ(::symlink("nowhere", (tree / "link").c_str()), 0);
  expected["link"] = DT_LNK;
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  expected["fifo"] = DT_FIFO;

  UniqueFd fd(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::map<std::string, unsigned char> seen;
  std::size_t calls = 0;
  const std::error_code failed = for_each_folder_entry(fd.get(), [&](const dirent64& entry) {
    ++calls;
    seen[entry.d_name] = entry.d_type;
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(calls, expected.size());
  // Where the file system gives no type, the caller asks; where it gives one, it is the entry's own.
  for (auto& [name, type] : seen)
    if (type == DT_UNKNOWN) type = expected[name];
  EXPECT_EQ(seen, expected);

  // Read to its end, the folder has nothing more to give.
  calls = 0;
  EXPECT_FALSE(for_each_folder_entry(fd.get(), [&](const dirent64&) { ++calls; }));
  EXPECT_EQ(calls, 0u);
}

TEST(FolderEntries, AnEmptyFolderAndADescriptorThatIsNoFolder) {
  testing::TempTree tree;
  UniqueFd folder(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  std::size_t calls = 0;
  EXPECT_FALSE(for_each_folder_entry(folder.get(), [&](const dirent64&) { ++calls; }));
  EXPECT_EQ(calls, 0u);

  UniqueFd file(::open(tree.write("plain", "x").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  EXPECT_EQ(for_each_folder_entry(file.get(), [&](const dirent64&) { ++calls; }), std::errc::not_a_directory);
  EXPECT_EQ(for_each_folder_entry(-1, [&](const dirent64&) { ++calls; }), std::errc::bad_file_descriptor);
  EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace zu::core
