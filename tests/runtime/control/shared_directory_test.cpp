// The real per-user control directory under "/tmp", whatever the environment says. These cases change
// `zezuv-ud-<uid>` and put it back; CTest runs them on a /tmp of their own, or where it cannot, under the
// lock "zezuv-ud-control-directory" (cmake/zu.cmake).

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/control/control_directory.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;

// Puts the directory back as it was found: its mode, or nothing when the test made it.
class SharedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = fs::canonical("/tmp") / ("zezuv-ud-" + std::to_string(::getuid()));
    struct stat st {};
    existed_ = ::lstat(parent_.c_str(), &st) == 0;
    control_existed_ = fs::exists(fs::symlink_status(parent_ / "control-v1"));
    mode_ = st.st_mode & 07777;
  }
  void TearDown() override {
    if (existed_) {
      ::chmod(parent_.c_str(), mode_);
      if (!control_existed_) ::rmdir((parent_ / "control-v1").c_str());
    } else {
      ::rmdir((parent_ / "control-v1").c_str());
      ::rmdir(parent_.c_str());
    }
  }
  fs::path parent_;
  bool existed_ = false;
  bool control_existed_ = false;
  mode_t mode_ = 0;
};

TEST_F(SharedDirectory, LiesUnderTheRealTmpWhateverTheEnvironmentSays) {
  const char* saved = ::getenv("TMPDIR");
  std::string kept = saved ? saved : "";
  ::setenv("TMPDIR", "/var/tmp", 1);
  auto directory = open_control_directory(true);
  if (saved) ::setenv("TMPDIR", kept.c_str(), 1); else ::unsetenv("TMPDIR");
  if (existed_ && mode_ != 0700) {
    EXPECT_EQ(directory, std::unexpected(ControlCode::Unauthorized));  // found so, and not repaired
    return;
  }
  ASSERT_TRUE(directory);
  EXPECT_EQ(*directory, parent_ / "control-v1");
}

TEST_F(SharedDirectory, AnOpenParentIsRefusedAndLeftAsItIs) {
  ASSERT_TRUE(existed_ ? ::chmod(parent_.c_str(), 0700) == 0 : open_control_directory(true).has_value());
  ASSERT_TRUE(open_control_directory(true));
  ASSERT_EQ(::chmod(parent_.c_str(), 0755), 0);
  EXPECT_EQ(open_control_directory(false), std::unexpected(ControlCode::Unauthorized));
  EXPECT_EQ(open_control_directory(true), std::unexpected(ControlCode::Unauthorized));
  struct stat st {};
  ASSERT_EQ(::lstat(parent_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace zu::runtime
