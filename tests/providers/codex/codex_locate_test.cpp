// Finding the Codex program: the variable alone when set, else PATH in order, else the fallback.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "providers/codex/codex_locate.hpp"

namespace zu::providers {
namespace {

namespace fs = std::filesystem;

// Builds a small tree of fake programs and asks locate_codex and codex_setting what they find
// through a MapEnvironment, so the real environment plays no part. Folders "a" and "b" serve as
// PATH entries, and make() decides by its permissions whether a file counts as a program. The
// process id in the root's name keeps parallel runs apart, and SetUp clears what an earlier
// process with the same id may have left.
class CodexLocate : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("codex-locate-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path make(const fs::path& path, fs::perms perms) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
    return path;
  }

  fs::path root_;
};

TEST_F(CodexLocate, PathEntriesInOrderSkippingRelativeAndUnexecutable) {
  make(root_ / "a" / "codex", fs::perms::owner_read | fs::perms::owner_write);  // no execute bit
  fs::path b = make(root_ / "b" / "codex", fs::perms::owner_all);
  // The relative entry and the empty one between the two colons are passed over, and "a" holds a
  // file that cannot be executed, so the search ends at "b".
  core::MapEnvironment env{{"PATH", "relative:" + (root_ / "a").string() + "::" + (root_ / "b").string()}};
  EXPECT_EQ(locate_codex(env, root_ / "none"), b);
}

TEST_F(CodexLocate, TheVariableIsTheOnlyCandidateWhenSet) {
  fs::path b = make(root_ / "b" / "codex", fs::perms::owner_all);
  fs::path fallback = make(root_ / "fallback", fs::perms::owner_all);
  core::MapEnvironment missing{{"VELTO_ZU_TOOL_CODEX", (root_ / "nothing").string()},
                               {"PATH", (root_ / "b").string()}};
  EXPECT_EQ(locate_codex(missing, fallback), std::nullopt);

  // A value of nothing but blanks counts as not set, so PATH is searched again.
  core::MapEnvironment blank{{"VELTO_ZU_TOOL_CODEX", " \t"}, {"PATH", (root_ / "b").string()}};
  EXPECT_EQ(locate_codex(blank, fallback), b);

  core::MapEnvironment none;
  EXPECT_EQ(locate_codex(none, fallback), fallback);
  // A folder usually has execute bits as well, so the fallback must also be a regular file.
  fs::create_directories(root_ / "dir");
  EXPECT_EQ(locate_codex(none, root_ / "dir"), std::nullopt);
}

TEST_F(CodexLocate, SettingWordsWhyCodexCannotRun) {
  core::MapEnvironment env{{"PATH", (root_ / "a").string()}};
  // Nothing is installed at this point either, so the network reason comes first.
  auto off = codex_setting(false, env);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error(), kCodexNetworkOff);
  auto absent = codex_setting(true, env);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), kCodexNotInstalled);
  fs::path a = make(root_ / "a" / "codex", fs::perms::owner_all);
  EXPECT_EQ(codex_setting(true, env), a);
}

}  // namespace
}  // namespace zu::providers
