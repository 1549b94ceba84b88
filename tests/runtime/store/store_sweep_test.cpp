// The store sweep: leftovers go once provably abandoned, live work and everything not the store's own
// stays; and the removal of trees by descriptors.

#include "runtime/store/store_sweep.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "runtime/store/content_store.hpp"
#include "runtime/store/work_lock.hpp"
#include "store_test_support.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::Helper;
using testing::names_in;
using testing::StoreFixture;
using testing::write_store_file;

// A fixed moment the ages are measured from, in whole seconds.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));

// Ages count back from kNow, so 3601s gives the time 1699996399, and a negative age lies in the
// future. Whole seconds with zero nanoseconds let a case sit exactly on a limit. A failed
// assertion leaves only this function; the calling test runs on.
void set_age(const fs::path& path, std::chrono::seconds age) {
  auto when = std::chrono::duration_cast<std::chrono::seconds>((kNow - age).time_since_epoch()).count();
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The age is set after the write, which would otherwise put the modification time back to the
// present.
void make_file(const fs::path& path, std::chrono::seconds age) {
  write_store_file(path, "x");
  set_age(path, age);
}

// The age goes on last, since making "inside" renews the folder's own time. Only the top folder is
// aged: "inside" and its file keep the real present, so a sweep that takes the folder has gone by
// the top folder's time alone.
void make_folder(const fs::path& path, std::chrono::seconds age) {
  fs::create_directories(path / "inside");
  write_store_file(path / "inside" / "f", "y");
  set_age(path, age);
}

TEST(IsOlderThan, StrictlyOlderAndNeverFromTheFuture) {
  testing::TempDir dir;
  // The limit itself does not count as older: 3600s is still young and 3601s is old. A file from
  // 100 seconds in the future is not old either.
  const std::pair<std::chrono::seconds, bool> cases[] = {
      {3599s, false}, {3600s, false}, {3601s, true}, {-100s, false}};
  for (const auto& [age, older] : cases) {
    make_file(dir / "f", age);
    EXPECT_EQ(is_older_than(dir / "f", 3600s, kNow), older) << age.count();
  }
  // Even with a limit of zero a missing path is not old, so a file that vanishes during a sweep is
  // no candidate for removal.
  EXPECT_FALSE(is_older_than(dir / "missing", 0s, kNow));
}

TEST(WalkStore, TemporaryFilesGoAfterAnHourInTheShardsAndJobsOnly) {
  StoreFixture f;
  const fs::path shard = f.root() / "files" / "ab";
  // Both the name and the place decide. A temporary name starts with a dot and ends in ".part", so
  // "x.part" stays, while a bare ".part" goes. Directly under "files" even an old one stays, as
  // only shards and the jobs folder are searched. The limit is strict: 59 and 60 minutes stay, 61
  // go.
  const struct {
    fs::path path;
    std::chrono::seconds age;
    bool stays;
  } cases[] = {
      {shard / ".0123456789abcdef.part", 59min, true},
      {shard / ".1123456789abcdef.part", 61min, false},
      {shard / ".2123456789abcdef.part", 3600s, true},
      {shard / ".3123456789abcdef.part", -1h, true},  // in the future
      {shard / ".part", 2h, false},
      {shard / "x.part", 2h, true},
      {shard / ".wider.part", 2h, false},
      {f.root() / "files" / ".4123456789abcdef.part", 2h, true},  // not in a shard
      {f.root() / "results" / "cd" / ".5123456789abcdef.part", 2h, false},
      {f.root() / "calls" / "ef" / ".6123456789abcdef.part", 2h, false},
      {f.root() / "jobs" / ".7123456789abcdef.part", 2h, false},
      {f.root() / "jobs" / "kept.json", 2h, true},
      {shard / ("ab" + std::string(62, '1')), 2h, true},
  };
  for (const auto& c : cases) make_file(c.path, c.age);
  walk_store(f.store, kNow);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.path;
}

TEST(WalkStore, ClaimMarkersGoAfterAMinuteUnlessSomeoneHoldsThem) {
  StoreFixture f;
  // At 30 seconds a marker is too young and at two minutes it is due, unless it is locked.
  // ".Not_A_Name.claim" stays at any age because capitals and underscores make no work name.
  const fs::path work = work_dir(f.root());
  make_file(work / ".young.claim", 30s);
  make_file(work / ".old.claim", 2min);
  make_file(work / ".held.claim", 2min);
  make_file(work / ".Not_A_Name.claim", 2min);
  // The lock belongs to this open description, so the sweep's own attempt on the file is refused
  // although it runs in the same process.
  core::UniqueFd holder(::open((work / ".held.claim").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  walk_store(f.store, kNow);
  EXPECT_EQ(names_in(work), (std::vector<std::string>{".Not_A_Name.claim", ".held.claim", ".young.claim"}));
}

TEST(WalkStore, AnAbandonedLockTakesItsFoldersWithIt) {
  StoreFixture f;
  const fs::path work = work_dir(f.root());
  // Ten seconds old and still removed: for a lock file it counts that nobody holds it, not its
  // age.
  make_file(work / "a.lock", 10s);
  // "a-1" and "a-2" are the lock's name plus a number and go with it. "ab-1" belongs to the name
  // "ab", and "a-x-y" has no number after its last hyphen; both are also too young to go by age.
  for (const char* folder : {"a-1", "a-2", "ab-1", "a-x-y"}) make_folder(work / folder, 10s);
  walk_store(f.store, kNow);
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"a-x-y", "ab-1"}));
}

TEST(WalkStore, ALiveLockKeepsItsFolders) {
  StoreFixture f;
  // A second table on the same root plays another process, so the sweep through f.store meets a
  // lock that it does not hold itself.
  WorkLockTable other;
  Store holder(f.root(), f.locks, other);
  ASSERT_TRUE(claim_work_path(holder, "a").has_value());
  const fs::path work = work_dir(f.root());
  // At two hours this folder would go by age if the held lock did not protect it.
  make_folder(work / "a-1", 2h);
  walk_store(f.store, kNow);
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"a-1", "a.lock"}));
}

TEST(WalkStore, OnlyTheStoresOwnWorkFoldersAgeOut) {
  StoreFixture f;
  const fs::path work = work_dir(f.root());
  // Without a lock, a folder goes only if it is a work name, a hyphen and digits, and over an hour
  // old. The number is cut off at the end, so "plan-0123456789abcdef-12" is number 12 of
  // "plan-0123456789abcdef". "Photos-2019" fails on its capital, "-1" on the empty name and "b-"
  // on the missing digits.
  const struct {
    const char* name;
    std::chrono::seconds age;
    bool stays;
  } cases[] = {
      {"b-1", 2h, false},
      {"b-2", 30min, true},
      {"plan-0123456789abcdef-12", 2h, false},
      {"c", 2h, true},  // a user's folder: no "-<digits>"
      {"a-x-y", 2h, true},
      {"Photos-2019", 2h, true},
      {"-1", 2h, true},
      {"b-", 2h, true},
  };
  for (const auto& c : cases) make_folder(work / c.name, c.age);
  make_file(work / "notes.lock", 1h);  // a lock name of its own: kept with any folder of its name
  make_folder(work / "notes-1", 2h);
  walk_store(f.store, kNow);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(work / c.name), c.stays) << c.name;
  // Nobody holds this lock, so it goes, and the folder numbered under its name goes with it.
  EXPECT_FALSE(fs::exists(work / "notes.lock"));
  EXPECT_FALSE(fs::exists(work / "notes-1"));
}

TEST(WalkStore, ALinkedWorkFolderIsNotFollowed) {
  StoreFixture f;
  // The root has to exist before the link that takes the place of its work folder can be made.
  fs::create_directories(f.root());
  // By name and age this folder would be swept, so only the refusal to go through the link keeps
  // it.
  make_folder(f.dir / "users-folder" / "b-1", 2h);
  fs::create_directory_symlink(f.dir / "users-folder", work_dir(f.root()));
  walk_store(f.store, kNow);
  EXPECT_TRUE(fs::exists(f.dir / "users-folder" / "b-1" / "inside" / "f"));
}

TEST(WalkStore, WithoutAWorkFolderOnlyTemporaryFilesGo) {
  StoreFixture f;
  make_file(f.root() / "files" / "ab" / ".0123456789abcdef.part", 2h);
  walk_store(f.store, kNow);
  EXPECT_TRUE(names_in(f.root() / "files" / "ab").empty());
}

TEST(WalkStore, APruneThatHoldsTheCacheStopsTheSweep) {
  testing::TempDir dir;
  const fs::path root = dir / "cache";
  make_file(root / "files" / "ab" / ".0123456789abcdef.part", 2h);
  Helper prune({"hold-prune", root.string()});
  // The sweep may start only once the helper reports that it has the lock.
  ASSERT_EQ(prune.line(), "acquired");
  testing::NoteLog notes;
  // Far shorter waits than the fixture's 30 s, since the helper does not let go while the test
  // runs.
  CacheLockTable locks({100ms, 20ms}, notes.sink());
  WorkLockTable work;
  walk_store(Store(root, locks, work), kNow);
  EXPECT_TRUE(fs::exists(root / "files" / "ab" / ".0123456789abcdef.part"));
}

TEST(WalkStore, ALiveHoldersLockAndFoldersSurviveAnotherProcesssSweep) {
  testing::TempDir dir;
  const fs::path root = dir / "cache";
  Helper holder({"claim", root.string(), "inv-7"});
  ASSERT_EQ(holder.line(), "claimed");
  const fs::path folder = work_dir(root) / "inv-7-1";
  timespec old[2] = {{1, 0}, {1, 0}};  // far older than an hour
  ::utimensat(AT_FDCWD, folder.c_str(), old, 0);
  {
    // The sweeper is a process of its own and is gone before the checks below look at the folder.
    Helper sweeper({"sweep", root.string()});
    EXPECT_EQ(sweeper.line(), "swept");
  }
  EXPECT_TRUE(fs::exists(folder / "partial.bin"));
  EXPECT_TRUE(fs::exists(work_dir(root) / "inv-7.lock"));
  holder.kill();
  // Reaping the holder first makes sure that its lock has been dropped; the lock file and folder
  // stay behind for the second sweep to take.
  holder.wait();
  Helper sweeper({"sweep", root.string()});
  EXPECT_EQ(sweeper.line(), "swept");
  EXPECT_TRUE(names_in(work_dir(root)).empty());
}

TEST(WalkStore, ClaimsRacingSweepsNeverLoseALiveLock) {
  // A claimer takes names over stale lock files while two other processes sweep without pause; after
  // every claim it checks that its lock file and work folder are still its own.
  testing::TempDir dir;
  const fs::path root = dir / "cache";
  Helper claimer({"claim-loop", root.string(), "race"});
  ASSERT_EQ(claimer.line(), "claiming");
  Helper sweep_a({"sweep-loop", root.string()});
  Helper sweep_b({"sweep-loop", root.string()});
  // All three helpers have reported before the pause begins, so its whole length is spent racing.
  ASSERT_EQ(sweep_a.line(), "sweeping");
  ASSERT_EQ(sweep_b.line(), "sweeping");
  // Real time on purpose: how long the sweeps press on the claims is the exposure this race test buys.
  std::this_thread::sleep_for(1500ms);
  claimer.close_input();
  sweep_a.close_input();
  sweep_b.close_input();
  auto report = claimer.line();
  ASSERT_TRUE(report.has_value());
  // The spaces on both sides matter: "lost 10 " does not contain " lost 0 ".
  EXPECT_NE(report->find(" lost 0 "), std::string::npos) << *report;
  // Without a single round, "lost 0" would prove nothing.
  EXPECT_EQ(report->find("rounds 0 "), std::string::npos) << *report;
  EXPECT_EQ(claimer.wait(), 0);
  EXPECT_EQ(sweep_a.wait(), 0);
  EXPECT_EQ(sweep_b.wait(), 0);
}

// A tree the sweep must be able to delete although its files are read-only and some folders refuse
// writes or even listing; a link inside points at a folder outside, which must survive.
fs::path make_stubborn_tree(const fs::path& base) {
  const fs::path top = base / "tree";
  fs::create_directories(top / "ro" / "deeper");
  fs::create_directories(top / "closed");
  fs::create_directories(base / "outside");
  // All content is written before the modes are taken away, because 0555 refuses new entries and
  // 0000 refuses even entering. Deleting an entry needs write permission on its folder, so these
  // folder modes are what the removal has to overcome.
  write_store_file(base / "outside" / "keep", "not ours");
  write_store_file(top / "ro" / "deeper" / "file", "read-only");
  write_store_file(top / "closed" / "file", "hidden");
  fs::create_directory_symlink(base / "outside", top / "ro" / "link");
  ::chmod((top / "ro" / "deeper" / "file").c_str(), 0444);
  ::chmod((top / "ro" / "deeper").c_str(), 0555);
  ::chmod((top / "ro").c_str(), 0555);
  ::chmod((top / "closed").c_str(), 0000);
  return top;
}

TEST(RemoveTreeForced, RemovesAStubbornTreeWithoutFollowingLinks) {
  // The mode is widened to 0777 because taking the tree's top entry away needs write permission
  // here, also for the other uid.
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  fs::path tree = make_stubborn_tree(dir.path());
  if (::geteuid() == 0) {
    // Root passes every permission check, so the tree goes to nobody, who must force its way.
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
      ::lchown(e.path().c_str(), 65534, 65534);
    ::chmod((tree / "closed").c_str(), 0000);
    Helper remover({"remove-tree", tree.string()});
    EXPECT_EQ(remover.line(), "removed") << remover.err();
  } else {
    // The result is an error code, so false means success.
    EXPECT_FALSE(remove_tree_forced(tree));
  }
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(testing::read_file(dir / "outside" / "keep"), "not ours");
}

TEST(RemoveTreeForced, ALinkIsRemovedItselfAndAFileIsRefused) {
  testing::TempDir dir;
  make_folder(dir / "target", 0s);
  fs::create_directory_symlink(dir / "target", dir / "link");
  // Given a link, the call reports success and removes the link alone; the folder it points to is
  // checked below.
  EXPECT_FALSE(remove_tree_forced(dir / "link"));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "target" / "inside" / "f"));
  write_store_file(dir / "plain", "file");
  EXPECT_EQ(remove_tree_forced(dir / "plain"), std::errc::not_a_directory);
  EXPECT_TRUE(fs::exists(dir / "plain"));
  // Joining an empty name adds a trailing slash, "target/", and the folder must be removed all the
  // same.
  EXPECT_FALSE(remove_tree_forced(dir / "target" / ""));
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(TryLockExisting, LocksOnlyAnExistingFreeFile) {
  testing::TempDir dir;
  // A missing file gives no lock and, as the next check shows, is not created by the attempt.
  EXPECT_FALSE(try_lock_existing(dir / "absent").has_value());
  EXPECT_FALSE(fs::exists(dir / "absent"));
  write_store_file(dir / "free", "");
  auto lock = try_lock_existing(dir / "free");
  ASSERT_TRUE(lock.has_value());
  // Each attempt opens the file anew, so the second is refused even within one process.
  EXPECT_FALSE(try_lock_existing(dir / "free").has_value());
  // Dropping the value gives up the lock, which lets the next attempt succeed.
  lock.reset();
  EXPECT_TRUE(try_lock_existing(dir / "free").has_value());
}

}  // namespace
}  // namespace zu::runtime
