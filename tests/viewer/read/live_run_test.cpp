/*
 * Checks how a reader tells a live run from a stopped one by the lock on run.lock. The lock is
 * tested first; its answer is then passed to mark_stopped_run, which changes a document already
 * read, and to run_records_tag, which mixes it into the tag of the run's records. Both take the
 * answer as an argument, so their tests need no real lock.
 */
#include "viewer/read/live_run.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "run_builder.hpp"
#include "viewer/read/open_run.hpp"

namespace zu::viewer {
namespace {

using testing::event;
using testing::plan_with;
using testing::RunBuilder;

// Whether another invocation could take the lock now, as `run` does: never waiting.
bool lock_free(const RunBuilder& run) {
  // A flock belongs to the open file description, so this separate open competes even with a lock
  // held by the same process. Closing the descriptor on return gives the lock up again, and a
  // missing run.lock counts as not free because nothing is created.
  core::UniqueFd fd(::open((run.folder() / "run.lock").c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(RunLockHeld, TellsAHeldLockFromAFreeOneAndLeavesAFreeOneFree) {
  RunBuilder run;
  EXPECT_FALSE(run_lock_held(run.folder())) << "a folder without run.lock has no invocation";
  {
    // Released at the end of the block, so that the next check meets the same file with no holder.
    const core::UniqueFd live = run.hold_lock();
    EXPECT_TRUE(run_lock_held(run.folder()));
  }
  EXPECT_FALSE(run_lock_held(run.folder()));
  EXPECT_TRUE(lock_free(run)) << "the check let go of the lock";
  // The two links end up pointing at each other, so run.lock exists as a name but can never be
  // opened.
  run.link("other.lock", run.folder() / "run.lock");
  std::filesystem::remove(run.folder() / "run.lock");
  run.link("run.lock", run.folder() / "other.lock");
  EXPECT_TRUE(run_lock_held(run.folder())) << "a lock that cannot be checked counts as held";
}

// A run without an end shows as interrupted once nobody holds its lock: its running and waiting steps
// are cut off, the others keep their states; a run with an end, or one whose lock is held, is as read.
TEST(MarkStoppedRun, AnUnfinishedRunWhoseLockIsFreeIsInterrupted) {
  RunBuilder run;
  run.plan(plan_with(R"([{"id":"a","path":"a","step":"a"},{"id":"b","path":"b","step":"b"},{"id":"c","path":"c","step":"c"}])"));
  run.events({event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})"),
              event("node_started", R"({"id":"a"})", "inv-1", 1), event("node_started", R"({"id":"b"})", "inv-1", 2),
              event("node_finished", R"({"id":"b","outputs":{}})", "inv-1", 3)});
  // Reads afresh each time, because mark_stopped_run changes the document it is given.
  auto read = [&] { return *open_run_folder(run.folder()); };
  RunDocument held = read();
  mark_stopped_run(held, true);
  EXPECT_EQ(held.state, "unfinished");
  EXPECT_EQ(held.nodes[0].state, "running");

  RunDocument stopped = read();
  mark_stopped_run(stopped, false);
  EXPECT_EQ(stopped.state, kStoppedRunState);
  EXPECT_EQ(stopped.nodes[0].state, "failed");
  EXPECT_TRUE(stopped.nodes[0].interrupted);
  EXPECT_EQ(stopped.nodes[0].error, std::string(kStoppedError));
  EXPECT_EQ(stopped.nodes[1].state, "succeeded");
  EXPECT_EQ(stopped.nodes[2].state, "pending") << "a step not begun may still run on a resume";

  // Replaces the log with one that has an end; a free lock must then change nothing.
  run.events({event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})"),
              event("run_finished", R"({"ok":true})", "inv-1", 9)});
  RunDocument ended = read();
  mark_stopped_run(ended, false);
  EXPECT_EQ(ended.state, "succeeded");
}

TEST(RunRecordsTag, ChangesWithTheRecordsAndTheLock) {
  RunBuilder run;
  run.plan(plan_with("[]"));
  run.events({event("run_started")});
  const std::string first = run_records_tag(run.folder(), false, "");
  EXPECT_EQ(run_records_tag(run.folder(), false, ""), first);
  // The tag brings its own double quotes, the form HTTP gives to entity tags.
  EXPECT_TRUE(first.starts_with('"') && first.ends_with('"')) << first;
  EXPECT_NE(run_records_tag(run.folder(), true, ""), first);
  // The third argument is part of the tag as well, even with the same records and lock.
  EXPECT_NE(run_records_tag(run.folder(), false, "/p/x"), first);
  run.events({event("run_started"), event("run_finished", R"({"ok":true})")});
  EXPECT_NE(run_records_tag(run.folder(), false, ""), first);
}

}  // namespace
}  // namespace zu::viewer
