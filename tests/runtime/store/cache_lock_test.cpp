// The cache's prune lock between writers and a prune, and the markers of the projects that use a cache.

#include "runtime/store/cache_lock.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <thread>

#include "runtime/store/content_store.hpp"
#include "store_test_support.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zu::testing::Helper;
using zu::testing::names_in;
using zu::testing::NoteLog;
using zu::testing::TempDir;
using zu::testing::write_store_file;

using Outcome = CachePruneLock::Outcome;

const std::string kRefusal =
    "the store's lock: the cache is being pruned (zezuv-ud cache prune); run again when it ends";

TEST(PruneLock, AWriterWaitsOnceForAPruneAndGoesOnWhenItEnds) {
  TempDir dir;
  const fs::path root = dir / "cache";
  // The prune runs in another process because a process that holds the prune lock itself may write
  // freely.
  Helper prune({"hold-prune", root.string()});
  ASSERT_EQ(prune.line(), "acquired") << prune.err();

  NoteLog notes;
  CacheLockTable locks({30s, 20ms}, notes.sink());
  WorkLockTable work;
  Store store(root, locks, work);
  // Starts as an error, so the test cannot pass on a default value if the writer never stores its
  // result.
  StoreResult<StoredFile> stored = std::unexpected(StoreError::message_only("not yet"));
  std::thread writer([&] { stored = store_bytes(store, "written after the prune"); });
  // The note shows that the writer has reached its wait. Only then does a missing files folder
  // prove that it is held back, and only then is the prune let go.
  ASSERT_TRUE(notes.wait_for_lines(1));
  EXPECT_FALSE(fs::exists(root / "files"));
  prune.close_input();
  prune.wait();
  writer.join();
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // The whole wait gives a single line.
  EXPECT_EQ(notes.lines(), std::vector<std::string>{"waiting for zezuv-ud cache prune to finish"});
}

TEST(PruneLock, AWriterIsRefusedAtItsTimeOutAndWritesNothing) {
  TempDir dir;
  const fs::path root = dir / "cache";
  Helper prune({"hold-prune", root.string()});
  ASSERT_EQ(prune.line(), "acquired") << prune.err();
  NoteLog notes;
  // The first duration is how long a writer waits for the prune, short here so that the refusal
  // comes quickly.
  CacheLockTable locks({150ms, 20ms}, notes.sink());
  WorkLockTable work;
  Store store(root, locks, work);
  auto stored = store_bytes(store, "refused");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), kRefusal);
  EXPECT_EQ(notes.lines(), std::vector<std::string>{"waiting for zezuv-ud cache prune to finish"});
  // Just the lock file is there: the refused writer left no content folder and no temporary file.
  EXPECT_EQ(names_in(root), std::vector<std::string>{"lock"});
  // A time-out of zero gives up at once and says nothing.
  NoteLog quiet;
  CacheLockTable impatient({0ms, 20ms}, quiet.sink());
  // The helper still holds the prune lock, so a true answer here is the refusal.
  EXPECT_TRUE(impatient.wait_cache_prune(root, 0ms));
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(PruneLock, ASecondGuardLooksOnlyAtTheTable) {
  zu::testing::StoreFixture f;
  // The first guard takes the lock and is remembered in the table, which later guards for the same
  // root rely on.
  ASSERT_TRUE(f.locks.prune_guard(f.root()).has_value());
  // The lock file is replaced and a prune holds the new one: the table still answers at once.
  fs::remove(f.root() / "lock");
  // This process's lock stays with the removed file, so the helper can lock the fresh one although
  // the first guard was never released.
  Helper prune({"hold-prune", f.root().string()});
  ASSERT_EQ(prune.line(), "acquired");
  // A guard that went back to the lock file would meet the helper's lock and wait, which the time
  // check and the empty notes rule out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.locks.prune_guard(f.root()).has_value());
  EXPECT_TRUE(f.locks.prune_guard(f.root() / "").has_value());  // the same root, compared by components
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(f.notes.lines().empty());
}

TEST(PruneLock, APruneIsBusyWhereThisProcessWroteAndWritesFreelyWhereItPrunes) {
  zu::testing::StoreFixture f;
  ASSERT_TRUE(store_bytes(f.store, "written").has_value());
  // The write above left this process holding its share of the lock, so its own prune cannot get
  // the lock exclusively.
  EXPECT_EQ(f.locks.lock_cache_for_prune(f.root()).outcome, Outcome::Busy);

  const fs::path other = f.dir / "other";
  EXPECT_EQ(f.locks.lock_cache_for_prune(other).outcome, Outcome::Acquired);
  // The prune lock is not re-entrant: a second request for the same root is busy even in the
  // process that holds it.
  EXPECT_EQ(f.locks.lock_cache_for_prune(other).outcome, Outcome::Busy);
  Store pruned(other, f.locks, f.work);
  // A writer in the pruning process is covered by the exclusive lock and does not wait for itself.
  EXPECT_TRUE(store_bytes(pruned, "the prune's own write").has_value());
  // Another process meets the exclusive lock.
  Helper second({"hold-prune", other.string()});
  EXPECT_EQ(second.line(), "busy");
  EXPECT_TRUE(f.notes.lines().empty());
}

TEST(PruneLock, WithoutALockWritersGoOnAfterOneNoteAndAPruneFails) {
  zu::testing::StoreFixture f;
  fs::create_directories(f.root() / "lock");  // a folder where the lock file should be
  ASSERT_TRUE(store_bytes(f.store, "one").has_value());
  // The second write succeeds too and adds no second note.
  ASSERT_TRUE(store_bytes(f.store, "two").has_value());
  EXPECT_EQ(f.notes.lines(), std::vector<std::string>{
                                 "note: the cache cannot be locked (Is a directory (os error 21)); going on without its lock"});
  // Writers may go on without a lock but a prune may not. It reports Failed with the cause, which
  // a caller can tell from Busy, where another holder is in the way.
  auto prune = f.locks.lock_cache_for_prune(f.root());
  EXPECT_EQ(prune.outcome, Outcome::Failed);
  EXPECT_EQ(prune.error, std::errc::is_a_directory);
}

TEST(PruneLock, TheLockFileIsMadeWithItsRootAndNeverTruncated) {
  TempDir dir;
  const fs::path root = dir / "a" / "b" / "cache";
  {
    auto fd = open_cache_lock_file(root);
    ASSERT_TRUE(fd.has_value());
  }
  write_store_file(root / "lock", "kept");
  auto fd = open_cache_lock_file(root);
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(zu::testing::read_file(root / "lock"), "kept");
  // Close-on-exec keeps a program started from this process from inheriting the descriptor and,
  // with flock, holding the lock on after this process lets go.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

// Adds a project that uses the fixture's cache. Its marker is a file in the cache's projects
// folder, named by the digest of the project's path.
struct UserFixture : zu::testing::StoreFixture {
  fs::path project = dir / "project";
  fs::path cache = dir / "cache";
  fs::path marker() const { return cache / "projects" / store_name_digest(project.native()); }
};

TEST(CacheUsers, TheCacheAndItsStandInStoreMarkTheProjectOnce) {
  UserFixture f;
  f.locks.set_cache_user(f.project, f.cache);
  f.locks.set_cache_user(f.dir / "later", f.dir / "ignored");  // the first call wins
  WorkLockTable work;
  // A store directly below the cache takes its own lock file, but its project is marked in the
  // cache above it.
  Store stand_in(f.cache / "stand-in", f.locks, work);
  ASSERT_TRUE(store_bytes(stand_in, "stand-in answer").has_value());
  EXPECT_TRUE(fs::exists(f.cache / "stand-in" / "lock"));
  EXPECT_FALSE(fs::exists(f.cache / "stand-in" / "projects"));
  ASSERT_TRUE(fs::exists(f.marker()));
  // Writers of the cache itself touch the marker's time once, not per write.
  ::utimensat(AT_FDCWD, f.marker().c_str(), std::array<timespec, 2>{{{0, UTIME_OMIT}, {1000, 0}}}.data(), 0);
  // The marker's time was just set back to 1000 seconds, with the access time left alone. The
  // first write to the cache itself must renew it, and after a second reset the next write must
  // not.
  ASSERT_TRUE(store_bytes(f.store, "paid answer").has_value());
  struct stat st;
  ::stat(f.marker().c_str(), &st);
  EXPECT_NE(st.st_mtim.tv_sec, 1000);
  ::utimensat(AT_FDCWD, f.marker().c_str(), std::array<timespec, 2>{{{0, UTIME_OMIT}, {1000, 0}}}.data(), 0);
  ASSERT_TRUE(store_bytes(f.store, "another").has_value());
  ::stat(f.marker().c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  // The first marker into a cache that held no content comes alone.
  EXPECT_EQ(names_in(f.cache / "projects"), std::vector<std::string>{store_name_digest(f.project.native())});
  EXPECT_TRUE(f.notes.lines().empty());
}

TEST(CacheUsers, NoUserOrAForeignRootWritesNoMarker) {
  UserFixture f;
  // This write comes before a user is set, so there is no project to mark.
  ASSERT_TRUE(store_bytes(f.store, "no user yet").has_value());
  EXPECT_FALSE(fs::exists(f.cache / "projects"));
  f.locks.set_cache_user(f.project, f.cache);
  WorkLockTable work;
  // Only the cache and a store directly below it count as the cache's own; two levels down is as
  // foreign as another folder.
  Store deeper(f.cache / "a" / "b", f.locks, work);
  ASSERT_TRUE(store_bytes(deeper, "two levels down").has_value());
  Store elsewhere(f.dir / "elsewhere", f.locks, work);
  ASSERT_TRUE(store_bytes(elsewhere, "elsewhere").has_value());
  EXPECT_FALSE(fs::exists(f.cache / "projects"));
}

TEST(CacheUsers, AStoreThatHeldContentGetsALegacyMarker) {
  // Content in any one of these places means the cache was used before markers existed, by
  // projects that can no longer be named. The legacy marker stands for them.
  for (const char* folder : {"files/ab", "results/cd", "jobs", "stand-in/calls/ef"}) {
    UserFixture f;
    write_store_file(f.cache / folder / "old-entry", "from before markers");
    EXPECT_TRUE(store_holds_content(f.cache));
    f.locks.set_cache_user(f.project, f.cache);
    // Taking the guard is enough to write the markers; no content has to be stored.
    ASSERT_TRUE(f.locks.prune_guard(f.cache).has_value());
    auto users = list_cache_users(f.cache);
    ASSERT_TRUE(users.has_value());
    std::vector<std::string> names;
    for (const auto& u : *users) names.push_back(u.name);
    std::vector<std::string> want = {store_name_digest(f.project.native()), "legacy"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << folder;
  }
  TempDir empty;
  // An empty files folder is not content.
  fs::create_directories(empty / "files");
  EXPECT_FALSE(store_holds_content(empty.path()));
}

TEST(CacheUsers, ConcurrentMakersOfProjectsAllSucceedAndLeaveOneFolder) {
  TempDir dir;
  write_store_file(dir / "files" / "ab" / "x", "content");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // A true result is an error. Eight threads race to make one folder, and those that lose must
      // treat the existing folder as success.
      if (ensure_projects_folder(dir.path(), dir / "projects")) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // No temporary folder of a losing thread may be left beside the real one.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"files", "projects"}));
  EXPECT_EQ(names_in(dir / "projects"), std::vector<std::string>{"legacy"});
}

TEST(CacheUsers, ListingSkipsDotNamesAndSortsByName) {
  TempDir dir;
  // A cache without a projects folder has no users, which is an empty list and not an error.
  auto none = list_cache_users(dir.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  fs::create_directories(dir / "projects");
  for (const char* name : {"zz", ".hidden", "legacy", "aa"}) write_store_file(dir / "projects" / name, "");
  ASSERT_FALSE(write_user_marker(dir / "projects", "/home/me/project"));
  auto users = list_cache_users(dir.path());
  ASSERT_TRUE(users.has_value());
  std::vector<std::string> names;
  for (const auto& u : *users) names.push_back(u.name);
  std::vector<std::string> want = {"aa", "legacy", "zz", store_name_digest("/home/me/project")};
  // The digest's place among the other names depends on its first characters, so the expected list
  // is sorted instead of written in order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_EQ(store_name_digest("/home/me/project"), core::sha256_hex("/home/me/project"));
  for (const auto& u : *users) EXPECT_GT(u.last_used.time_since_epoch().count(), 0);
  write_store_file(dir / "unlistable" / "projects", "a file, not a folder");
  // A projects entry that exists but cannot be listed is an error, so it is not mistaken for a
  // cache without users.
  EXPECT_FALSE(list_cache_users(dir / "unlistable").has_value());
}

}  // namespace
}  // namespace zu::runtime
