// Whether a file's flock is held, read from the kernel's table: shared and exclusive holders, a lock on
// another file, a lock let go, and that asking leaves the file free to lock at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/util/file_locks.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;

struct LockedFile {
  fs::path path;
  UniqueFd fd;
  struct stat st {};
};

LockedFile open_file(const fs::path& path) {
  LockedFile file{path, UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)), {}};
  EXPECT_GE(file.fd.get(), 0);
  EXPECT_EQ(::fstat(file.fd.get(), &file.st), 0);
  return file;
}

TEST(FlockHeldOn, TellsAHeldLockFromAFreeOneWithoutTakingIt) {
  const fs::path dir = fs::temp_directory_path() / ("zu-file-locks-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  LockedFile mine = open_file(dir / "run.lock");
  LockedFile other = open_file(dir / "other.lock");
  const struct {
    const char* what;
    int held;  // the lock another open file takes on run.lock first; 0 for none
    bool on_other;
    bool expected;
  } cases[] = {
      {"nobody holds it", 0, false, false},
      {"a shared holder", LOCK_SH, false, true},
      {"an exclusive holder", LOCK_EX, false, true},
      {"only another file is locked", LOCK_EX, true, false},
  };
  for (const auto& c : cases) {
    LockedFile holder = open_file(c.on_other ? other.path : mine.path);
    if (c.held) {
      ASSERT_EQ(::flock(holder.fd.get(), c.held | LOCK_NB), 0) << c.what;
    }
    const std::optional<bool> held = flock_held_on(mine.st.st_dev, mine.st.st_ino);
    ASSERT_TRUE(held.has_value()) << c.what;
    EXPECT_EQ(*held, c.expected) << c.what;
    if (!c.held || c.on_other) {
      // Asking took nothing: the file can be locked exclusively straight after.
      EXPECT_EQ(::flock(mine.fd.get(), LOCK_EX | LOCK_NB), 0) << c.what;
      ::flock(mine.fd.get(), LOCK_UN);
    }
  }
  // A lock let go is gone from the table.
  {
    LockedFile holder = open_file(mine.path);
    ASSERT_EQ(::flock(holder.fd.get(), LOCK_EX | LOCK_NB), 0);
    ::flock(holder.fd.get(), LOCK_UN);
    EXPECT_EQ(flock_held_on(mine.st.st_dev, mine.st.st_ino), std::optional<bool>(false));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zu::core
