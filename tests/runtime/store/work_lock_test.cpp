// Claiming and releasing work names. Two lock tables in one process stand for two processes: a file
// lock belongs to its open file description, so their locks exclude each other like other processes'.

#include "runtime/store/work_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "runtime/store/content_store.hpp"
#include "store_test_support.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Helper;
using testing::names_in;
using testing::StoreFixture;

// Claims work names through stores with separate lock tables or through helper processes, and
// checks the answer together with the names left in the work folder. A successful claim leaves a
// locked file named after the work name, which the claiming table holds until release removes it
// or the process dies. A short-lived claim file guards the moment of taking over. Refusals are
// compared by error code and full message, this one being the text for a name that is already
// taken.
const char kHeld[] = "work/inv-1.lock is held by another invocation";

// Probes with a lock attempt that does not wait. A missing file counts as not locked, and a lock
// won by the probe is dropped when the descriptor closes on return.
bool locked_by_someone(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

TEST(WorkNames, OnlyShortLowerCaseNamesQualify) {
  // A name has 1 to 64 characters, lower-case letters, digits and hyphens, and does not begin with
  // a hyphen. Dots and slashes are out, so a name cannot lead outside the work folder.
  const std::pair<std::string, bool> cases[] = {
      {"0123456789abcdef", true},
      {"plan-0123456789abcdef", true},
      {"a", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"-a", false},
      {"Inv", false},
      {"a_b", false},
      {"a.b", false},
      {"../x", false},
      {"a/b", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_work_name(name), ok) << name;
  StoreFixture f;
  auto refused = claim_work_path(f.store, "../escape");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, std::errc::invalid_argument);
  // The name is checked before anything is made: not even the root exists after the refusal.
  EXPECT_FALSE(fs::exists(f.root()));
}

TEST(WorkLocks, AClaimIsHeldOnceAndReleasedWhole) {
  StoreFixture f;
  ASSERT_TRUE(claim_work_path(f.store, "inv-1").has_value());
  // A table that already holds the name may claim it again. Claims are not counted, so the single
  // release below frees it.
  ASSERT_TRUE(claim_work_path(f.store, "inv-1").has_value());
  const fs::path lock = work_dir(f.root()) / "inv-1.lock";
  // The claim file used on the way is gone once the claim succeeds.
  EXPECT_EQ(names_in(work_dir(f.root())), std::vector<std::string>{"inv-1.lock"});
  EXPECT_TRUE(locked_by_someone(lock));
  release_work_lock(f.store, "inv-1");
  EXPECT_TRUE(names_in(work_dir(f.root())).empty());
  release_work_lock(f.store, "inv-1");  // not held any more: nothing happens
  release_work_lock(f.store, "never");
  EXPECT_TRUE(names_in(work_dir(f.root())).empty());
}

TEST(WorkLocks, ALiveHolderRefusesEveryOtherClaimantUntilItReleases) {
  StoreFixture f;
  WorkLockTable other;
  // Same root and cache lock table, but another work table, so only the work lock separates the
  // two stores.
  Store elsewhere(f.root(), f.locks, other);
  ASSERT_TRUE(claim_work_path(f.store, "inv-1").has_value());
  // The claim file is free again once the lock is in place; the lock file itself decides.
  auto refused = claim_work_path(elsewhere, "inv-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kHeld);
  EXPECT_EQ(refused.error().code, std::errc::operation_would_block);
  // The refused claim leaves the holder's lock file in place and no claim file of its own.
  EXPECT_EQ(names_in(work_dir(f.root())), std::vector<std::string>{"inv-1.lock"});
  release_work_lock(f.store, "inv-1");
  EXPECT_TRUE(claim_work_path(elsewhere, "inv-1").has_value());
  EXPECT_TRUE(locked_by_someone(work_dir(f.root()) / "inv-1.lock"));
}

TEST(WorkLocks, AStaleLockFileIsReplacedByTheNextClaim) {
  StoreFixture f;
  const fs::path lock = work_dir(f.root()) / "inv-1.lock";
  testing::write_store_file(lock, "left by a dead process");
  struct stat before;
  ::stat(lock.c_str(), &before);
  ASSERT_TRUE(claim_work_path(f.store, "inv-1").has_value());
  struct stat after;
  ::stat(lock.c_str(), &after);
  // A different inode shows that a new file took the name, rather than the old one being locked
  // and emptied.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(fs::file_size(lock), 0u);
  EXPECT_TRUE(locked_by_someone(lock));
}

TEST(WorkLocks, AClaimerThatCannotLockTheClaimFileLeavesItToItsHolder) {
  StoreFixture f;
  fs::create_directories(work_dir(f.root()));
  const fs::path claim = work_dir(f.root()) / ".inv-1.claim";
  // Stands in for a claimer that is halfway: it has the claim file locked, but no lock file exists
  // yet.
  core::UniqueFd holder(::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  struct stat before;
  ::fstat(holder.get(), &before);
  auto refused = claim_work_path(f.store, "inv-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kHeld);
  struct stat after;
  ASSERT_EQ(::stat(claim.c_str(), &after), 0) << "the holder's claim file was deleted";
  // The same inode means that the file was neither deleted nor replaced. Otherwise a third claimer
  // could lock a new file of that name while the first still believes it holds the claim.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(WorkLocks, AClaimDuringAPruneIsRefusedWithTheGuardsMessageAndMakesNothing) {
  testing::TempDir dir;
  const fs::path root = dir / "cache";
  Helper prune({"hold-prune", root.string()});
  ASSERT_EQ(prune.line(), "acquired");
  testing::NoteLog notes;
  // Short waits, since the prune helper keeps its lock for the whole test.
  CacheLockTable locks({100ms, 20ms}, notes.sink());
  WorkLockTable work;
  Store store(root, locks, work);
  auto refused = claim_work_path(store, "inv-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, std::errc::operation_would_block);
  EXPECT_EQ(refused.error().message,
            "the store's lock: the cache is being pruned (zezuv-ud cache prune); run again when it ends");
  // The cache lock is asked for before the work folder is made, so a refusal leaves no trace of
  // it.
  EXPECT_FALSE(fs::exists(work_dir(root)));
}

TEST(WorkLocks, OfTwoProcessesClaimingOneNameOneWinsAndTheNextWinsOnceItDies) {
  testing::TempDir dir;
  const fs::path root = dir / "cache";
  Helper a({"claim", root.string(), "inv-1"});
  Helper b({"claim", root.string(), "inv-1"});
  // Either process may win, so the answers are sorted: "claimed" comes before "refused". Both are
  // read before either process is killed, so the winner still holds the name when the other asks.
  std::vector<std::string> answers = {*a.line(), *b.line()};
  std::sort(answers.begin(), answers.end());
  ASSERT_EQ(answers, (std::vector<std::string>{"claimed", std::string("refused ") + kHeld}));
  // Kill whichever holds it: its lock file stays behind, unlocked, and the next claim takes it over.
  a.kill();
  b.kill();
  a.wait();
  b.wait();
  // Killing skips the release that would have removed this file; only the lock on it ends with the
  // process.
  EXPECT_TRUE(fs::exists(work_dir(root) / "inv-1.lock"));
  Helper next({"claim", root.string(), "inv-1"});
  EXPECT_EQ(next.line(), "claimed");
}

}  // namespace
}  // namespace zu::runtime
