// Temporary names, the temporary file handle, persist and write_atomic, with a child killed mid-write.

#include "runtime/store/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <random>
#include <regex>
#include <set>
#include <thread>
#include <fmt/format.h>

#include "store_test_support.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using zu::testing::Helper;
using zu::testing::names_in;
using zu::testing::read_file;
using zu::testing::TempDir;
using zu::testing::write_store_file;

// Drops the file type bits and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(TempNames, BothMakersGiveTheOneFormAndNeverRepeat) {
  const std::regex form(R"(\.[0-9a-f]{16}\.part)");
  // Guards the shared set. Both names are made before the lock is taken, so the makers themselves
  // run side by side.
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Names from the two makers go into one set, so they must not collide with each other
        // either: 4 threads x 500 rounds x 2 makers give 4000 distinct names.
        for (const std::string& name : {next_temp_name(), folder_temp_name()}) {
          std::lock_guard lock(mutex);
          EXPECT_TRUE(std::regex_match(name, form)) << name;
          EXPECT_TRUE(is_temp_name(name)) << name;
          EXPECT_TRUE(seen.insert(name).second) << "repeated " << name;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(TempNames, RecognisedLeftovers) {
  // Two forms count as leftovers: a dot, 16 lower-case hex digits and .part, or a dot, a word, a
  // dot, two decimal numbers joined by a hyphen and .part.
  const std::pair<const char*, bool> cases[] = {
      {".0123456789abcdef.part", true},
      {".0123456789ABCDEF.part", false},  // upper-case digits
      {".0123456789abcde.part", false},   // 15 digits
      {".0123456789abcdefa.part", false},  // 17 digits
      {".plan.12-34.part", true},
      {".plan.12-.part", false},  // no digits after the hyphen
      {".plan.-34.part", false},
      {".plan.1x-34.part", false},
      {"..12-34.part", false},  // empty word
      {".part", false},
      {"0123456789abcdef.part", false},  // no leading dot
      {".0123456789abcdef.par", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_temp_name(name), want) << name;
}

TEST(TempFiles, SixteenTakenNamesGiveNoFreeNameAndLeaveNothing) {
  TempDir dir;
  write_store_file(dir / ".0000000000000000.part", "someone else's");
  int calls = 0;
  // This maker offers only the taken name, so each try collides and the attempt limit is reached.
  auto file = create_temp_file(dir.path(), [&] {
    ++calls;
    return std::string(".0000000000000000.part");
  });
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "no free temporary name");
  // The error has its own message but still equals the file_exists condition, so a caller can test
  // for it without reading the text.
  EXPECT_EQ(file.error(), std::errc::file_exists);
  EXPECT_EQ(calls, 16);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".0000000000000000.part"});
  EXPECT_EQ(read_file(dir / ".0000000000000000.part"), "someone else's");
}

TEST(TempFiles, ADroppedFileIsDeletedAndAMovedFromOneIsClosed) {
  TempDir dir;
  fs::path kept;
  {
    auto file = create_temp_file(dir.path());
    ASSERT_TRUE(file.has_value());
    // The path is copied now because the handle is moved from below, and the name has to be
    // checked after both handles are gone.
    kept = file->path();
    EXPECT_TRUE(fs::exists(kept));
    // Ownership of the name moves along. Only moved may delete the file, at the end of this block;
    // the emptied handle reports an error on use and must leave the file alone.
    TempFile moved = std::move(*file);
    EXPECT_EQ(file->write_all("x").message(), "the temporary file is closed");
    EXPECT_EQ(persist(std::move(*file), dir / "t", false).message(), "the temporary file is closed");
    // The result is an error code, so false means the write succeeded.
    EXPECT_FALSE(moved.write_all("still mine"));
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteAtomic, ModesFollowTheUmaskAndReadOnlyClearsOnlyTheWriteBits) {
  TempDir dir;
  // The wanted mode is 0666 without the umask's bits, and read_only then clears 0222. For umask
  // 027 that gives 0640 and then 0440.
  const struct {
    mode_t umask;
    bool read_only;
    mode_t want;
  } cases[] = {
      {022, false, 0644}, {022, true, 0444}, {0, false, 0666}, {0, true, 0444}, {027, true, 0440}, {077, false, 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The umask is process-wide, so it is restored before any assertion can leave the test.
    mode_t old = ::umask(c.umask);
    fs::path target = dir / fmt::format("f{}", n++);
    auto e = write_atomic(target, "data", c.read_only);
    ::umask(old);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(mode_of(target), c.want) << std::oct << c.umask << " " << c.read_only;
  }
}

TEST(WriteAtomic, ReplacesWholeMakesFoldersAndWritesEmptyFiles) {
  TempDir dir;
  fs::path target = dir / "a" / "b" / "record.json";
  ASSERT_FALSE(write_atomic(target, std::string(100000, 'x'), false));
  // Much shorter than the 100000 bytes before it, so any part of the old content left behind would
  // show.
  ASSERT_FALSE(write_atomic(target, "short", false));
  EXPECT_EQ(read_file(target), "short");
  ASSERT_FALSE(write_atomic(target, "", true));
  EXPECT_EQ(fs::file_size(target), 0u);
  // Read-only targets are replaced too: the rename needs only the folder's write bit.
  ASSERT_FALSE(write_atomic(target, "again", true));
  EXPECT_EQ(read_file(target), "again");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"record.json"});
}

TEST(WriteAtomic, ABareNameIsWrittenInTheCurrentFolder) {
  TempDir dir;
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // A bare name has an empty parent path, which must be taken as the current folder when the
  // temporary file is made.
  auto e = write_atomic("bare.txt", "here", false);
  fs::current_path(before);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(read_file(dir / "bare.txt"), "here");
}

TEST(WriteAtomic, AFailedWriteLeavesTheOldFileAndNoTemporaryName) {
  TempDir dir;
  fs::path target = dir / "state.json";
  write_store_file(target, "old");
  // A file-size limit makes the write itself fail (EFBIG) after the temporary file exists.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored because its default action would end the test process; with it ignored, the
  // write returns an error instead.
  rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered, as an unprivileged process may raise it back up to the hard
  // one. The 5000 bytes do not fit in 1000, so the write fails part-way.
  small.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto e = write_atomic(target, std::string(5000, 'n'), false);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(e, std::errc::file_too_large);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteAtomic, AFailedFolderFlushIsReportedAfterThePlacedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to uid 65534";
  TempDir dir;
  fs::path folder = dir / "no-read";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0333), 0);  // nobody may create and rename, not open it to flush
  ::chmod(dir.path().c_str(), 0755);
  Helper helper({"persist-nobody", folder.string()});
  EXPECT_EQ(helper.line(), "error permission denied");
  EXPECT_EQ(helper.wait(), 0) << helper.err();
  // The rename comes before the folder flush, so this error arrives with the new bytes already in
  // place. An error from this step therefore does not mean that the old file is still there.
  EXPECT_EQ(read_file(folder / "target"), "bytes");
}

TEST(WriteAtomic, AKilledWriterLeavesTheOldBytesOrTheNewNeverAMix) {
  TempDir dir;
  fs::path target = dir / "target";
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 12; ++round) {
    Helper helper({"atomic-loop", target.string()});
    ASSERT_TRUE(helper.wait_for("ready")) << helper.err();
    // A delay of 0 to 19999 microseconds makes the kills land at different points of the helper's
    // loop from round to round.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    helper.kill();
    // The target is read only once the helper is gone, so nothing can replace it during the check.
    helper.wait();
    std::string bytes = read_file(target);
    // The two contents differ in both letter and length (204800 and 307207 bytes), so a cut or
    // mixed file matches neither.
    bool whole_a = bytes == std::string(200 * 1024, 'a');
    bool whole_b = bytes == std::string(300 * 1024 + 7, 'b');
    EXPECT_TRUE(whole_a || whole_b) << "round " << round << ": " << bytes.size() << " bytes";
    // A killed process cannot clean up after itself, so temporary files may stay behind and pile
    // up over the rounds. They must have a form that is_temp_name recognises.
    for (const auto& name : names_in(dir.path()))
      EXPECT_TRUE(name == "target" || is_temp_name(name)) << name;
  }
}

}  // namespace
}  // namespace zu::runtime
