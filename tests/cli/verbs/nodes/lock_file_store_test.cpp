// Putting vo.rude in place: the whole new text or the old file, and no temporary name left behind,
// including one that a dead process of the same id left.

#include "cli/verbs/nodes/lock_file_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "../../../core/temp_tree.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;
using core::testing::TempTree;

// Runs `store_lock_file` against real folders and judges it by what is on disk afterwards.
// `read_all` gives the exact bytes of the stored file, and `names_in` gives the sorted names of
// the folder, where a forgotten temporary file would show up as an extra entry. The tests go
// through a plain replacement, a temporary path already taken, a target that the rename cannot
// replace, and a missing root.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory iterator promises no order, so the names are sorted before they are compared with a
// fixed list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LockFileStore, ReplacesTheWholeFileUnderTheUmask) {
  TempTree tree;
  tree.write("vo.rude", "old and longer than the new text\n");
  // The umask belongs to the whole process, so it is put back right after the call, before an
  // assertion can leave the test early.
  const mode_t saved = ::umask(027);
  auto stored = store_lock_file(tree.root(), "new\n");
  ::umask(saved);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(read_all(tree / "vo.rude"), "new\n");
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"vo.rude"});
  struct stat st;
  ASSERT_EQ(::stat((tree / "vo.rude").c_str(), &st), 0);
  // The mask 07777 drops the file type bits. A mode of 0666 under the umask 027 gives 0640, so a
  // private 0600 from a temporary file would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(lock_temp_path(tree.root()).filename().string(), ".vo.rude." + std::to_string(::getpid()) + ".tmp");
}

TEST(LockFileStore, AFailedWriteKeepsTheOldFileAndRemovesTheTemporaryPath) {
  struct Case {
    const char* name;
    std::function<void(const TempTree&)> arrange;
    std::string message;
    std::vector<std::string> left;  // the root's names afterwards
  };
  // The two rows fail at different steps: the first when the temporary path is created, since it
  // exists already, the second at the rename, after the new text has its own temporary file. Both
  // must leave only vo.rude in the root.
  const std::vector<Case> cases = {
      {"a leftover of this process id",
       [](const TempTree& t) {
         t.write("vo.rude", "old\n");
         // The unnamed stream is closed at the end of this statement, so the leftover is on disk
         // before the store begins.
         std::ofstream(lock_temp_path(t.root())) << "half";
       },
       "vo.rude: File exists (os error 17)", {"vo.rude"}},
      {"vo.rude is a folder the rename cannot replace",
       [](const TempTree& t) { t.write("vo.rude/keep", "old\n"); },
       "vo.rude: Is a directory (os error 21)", {"vo.rude"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    c.arrange(tree);
    auto failed = store_lock_file(tree.root(), "new\n");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_EQ(failed.error().error_class, core::ErrorClass::Io);
    EXPECT_EQ(names_in(tree.root()), c.left);
    // In the second case vo.rude is a folder, so its old content is looked for in the file inside
    // it.
    if (fs::is_regular_file(tree / "vo.rude")) EXPECT_EQ(read_all(tree / "vo.rude"), "old\n");
    else EXPECT_EQ(read_all(tree / "vo.rude/keep"), "old\n");
  }

  // With the leftover gone the next attempt succeeds.
  TempTree tree;
  std::ofstream(lock_temp_path(tree.root())) << "half";
  // This attempt fails on the leftover but also removes it, which is what lets the same call
  // succeed on the next line.
  ASSERT_FALSE(store_lock_file(tree.root(), "new\n"));
  auto again = store_lock_file(tree.root(), "new\n");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(read_all(tree / "vo.rude"), "new\n");
  EXPECT_EQ(names_in(tree.root()), std::vector<std::string>{"vo.rude"});
}

TEST(LockFileStore, AMissingRootIsTheLabelledError) {
  TempTree tree;
  // A missing root has a sentence of its own, without the system's error number that the other
  // failures carry.
  auto failed = store_lock_file(tree / "gone", "new\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "vo.rude: no such file");
}

}  // namespace
}  // namespace zu::cli
