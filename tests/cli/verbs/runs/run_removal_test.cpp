// The moves that take a run folder away, on real folders: foreign entries, sizes with hard links into
// a store, nested runs found by plan.json or by a run.lock that a real flock(1) holds, staging names,
// and emptying a staged folder with a read-only sub-folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "cli/verbs/runs/run_removal.hpp"
#include "flock_holder.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::ScratchDir;

// Works through the removal of a run folder on real files, from opening the folder to emptying it.
// A folder is opened once without following a link, and the later steps take that descriptor
// instead of a path. The checks before a removal look for entries the program does not write, add
// up what would be freed and search for runs nested inside. Emptying then deletes the contents
// except run.lock and returns one text for each thing it could not remove. This helper records a
// failed open and goes on with an empty descriptor.
core::UniqueFd open_folder(const fs::path& path) {
  auto opened = open_run_folder(path);
  EXPECT_TRUE(opened.has_value()) << path;
  return opened ? std::move(opened->folder) : core::UniqueFd();
}

TEST(RunRemoval, OpeningRefusesALinkInThePlaceOfTheFolder) {
  ScratchDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto opened = open_run_folder(dir / "link");
  ASSERT_FALSE(opened.has_value());
  // Refusing to follow a link while asking for a folder may be reported as either error, depending
  // on the system, so both are accepted.
  EXPECT_TRUE(opened.error() == std::errc::not_a_directory || opened.error() == std::errc::too_many_symbolic_link_levels)
      << opened.error().message();
  put_file(dir / "file", "x");
  EXPECT_EQ(open_run_folder(dir / "file").error(), std::errc::not_a_directory);
  EXPECT_TRUE(open_run_folder(dir / "real").has_value());
}

TEST(RunRemoval, ForeignEntriesAreTheTopLevelNamesTheProgramDoesNotWrite) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> foreign;
  };
  // Only the top level is examined: outputs/notes.txt passes, while notes.txt beside the plan does
  // not. Names are matched with their case, so Plan.json is foreign, and an unknown folder is
  // reported by its own name, sub.
  const std::vector<Case> cases = {
      {{"plan.json", "events.jsonl", "run.lock", ".DS_Store", "files/a", "views/b", "outputs/notes.txt"}, std::nullopt},
      {{"plan.json", ".0123456789abcdef.part"}, std::nullopt},
      {{"plan.json", "notes.txt"}, "notes.txt"},
      {{"plan.json", "Plan.json"}, "Plan.json"},
      {{"plan.json", "sub/x"}, "sub"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    for (const std::string& f : c.files) put_file(dir / "run" / f, "x");
    core::UniqueFd fd = open_folder(dir / "run");
    EXPECT_EQ(find_foreign_entry(fd.get()), c.foreign) << c.files.back();
  }
}

TEST(RunRemoval, SizesCountEachInodeOnceAndSharedFilesAsCache) {
  ScratchDir dir;
  put_file(dir / "run/plan.json", std::string(10, 'p'));
  put_file(dir / "run/files/a", std::string(100, 'a'));
  put_file(dir / "store/files/ab/shared", std::string(1000, 's'));
  put_file(dir / "run/outputs/twice", std::string(7, 't'));
  // This file's other link lies in the store, outside the run. Removing the run would free none of
  // its 1000 bytes, so they count as cache.
  ASSERT_EQ(::link((dir / "store/files/ab/shared").c_str(), (dir / "run/files/shared").c_str()), 0);
  fs::create_directories(dir / "run/views");
  // Both links of this file are inside the run, so its 7 bytes do become free, and they must be
  // added once: 10 + 100 + 7 = 117.
  ASSERT_EQ(::link((dir / "run/outputs/twice").c_str(), (dir / "run/views/twice").c_str()), 0);
  fs::create_directory_symlink(dir / "store", dir / "run/outputs/linked");
  core::UniqueFd fd = open_folder(dir / "run");
  const RunFolderSizes sizes = run_folder_sizes(fd.get());
  EXPECT_EQ(sizes.freed, 117u);  // plan, a, and the two links of twice counted once; the link not followed
  EXPECT_EQ(sizes.cache, 1000u);
}

TEST(RunRemoval, NestedRunsAreFoundByPlanOrByAHeldLock) {
  ScratchDir dir;
  put_file(dir / "run/plan.json", "{}");
  put_file(dir / "run/outputs/inner/plan.json", "{}");  // outputs are never entered
  // The files folder is passed over like outputs, so a plan.json in it does not count either.
  put_file(dir / "run/files/inner/plan.json", "{}");
  {
    core::UniqueFd fd = open_folder(dir / "run");
    EXPECT_FALSE(holds_nested_run(fd.get()));
  }
  put_file(dir / "run/deep/er/run.lock", "");
  {
    core::UniqueFd fd = open_folder(dir / "run");
    EXPECT_FALSE(holds_nested_run(fd.get())) << "a run.lock nobody holds is no run";
    // The same empty run.lock now counts, because what marks a live run is the lock held on the
    // file and not the file's presence.
    testing::FlockHolder holder(dir / "run/deep/er/run.lock");
    EXPECT_TRUE(holds_nested_run(fd.get()));
  }
  // A plan.json is enough by itself, even three folders down and with no run.lock beside it.
  put_file(dir / "run/a/b/c/plan.json", "{}");
  core::UniqueFd fd = open_folder(dir / "run");
  EXPECT_TRUE(holds_nested_run(fd.get()));
}

TEST(RunRemoval, StagingNamesAreNewEachTime) {
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) {
    std::string name = staging_name();
    // The prefix .removing- has 10 characters and 16 hex digits follow, 26 in all; the search
    // below therefore starts at position 10.
    ASSERT_EQ(name.size(), 26u);
    ASSERT_TRUE(name.starts_with(".removing-"));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 10), std::string::npos) << name;
    names.insert(std::move(name));
  }
  EXPECT_EQ(names.size(), 100u);
}

TEST(RunRemoval, EmptyingKeepsOnlyTheLockAndOpensReadOnlyFolders) {
  ScratchDir dir;
  put_file(dir / "s/plan.json", "{}");
  put_file(dir / "s/events.jsonl", "");
  put_file(dir / "s/run.lock", "");
  put_file(dir / "s/outputs/ro/deeper/x", "x");
  put_file(dir / "s/.DS_Store", "");
  // The link is made before its target exists; the next line creates the target, whose contents
  // must survive.
  fs::create_directory_symlink(dir / "elsewhere", dir / "s/files");
  put_file(dir / "elsewhere/kept", "kept");
  // Mode 0500 forbids removing entries from this folder but still allows passing through it, so
  // the next chmod can reach deeper. Mode 0 there forbids even listing, so emptying has to change
  // the modes on its way down.
  ASSERT_EQ(::chmod((dir / "s/outputs/ro").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((dir / "s/outputs/ro/deeper").c_str(), 0), 0);
  core::UniqueFd fd = open_folder(dir / "s");
  EXPECT_EQ(delete_staged_folder(fd.get()), std::vector<std::string>{});
  EXPECT_EQ(testing::names_under(dir / "s"), std::vector<std::string>{"run.lock"});
  EXPECT_EQ(testing::slurp(dir / "elsewhere/kept"), "kept") << "a link inside is removed, never followed";
}

TEST(RunRemoval, EmptyingReportsWhatItCouldNotRemove) {
  // Changing owners and switching to another user both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ScratchDir dir;
  put_file(dir / "s/plan.json", "{}");
  put_file(dir / "s/outputs/x", "x");
  put_file(dir / "s/files/root-owned/y", "y");
  // The child runs as another user and must be able to pass through the scratch folder to reach s.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  // Ownership is handed over entry by entry, leaving files/root-owned and its y with root. The
  // child may therefore remove all but that branch.
  for (const char* f : {"s", "s/outputs"}) ASSERT_EQ(::chown((dir / f).c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir / "s/outputs/x").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir / "s/plan.json").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir / "s/files").c_str(), 65534, 65534), 0);
  // A child as uid 65534 empties a folder whose sub-folder root owns.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after setuid the process no longer has the right to do
    // it. The child leaves through _exit on each path, so it never runs the destructor that
    // belongs to the parent's scratch folder; the codes 3, 4 and 5 tell which step failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto opened = open_run_folder(dir / "s");
    if (!opened) ::_exit(4);
    std::vector<std::string> errors = delete_staged_folder(opened->folder.get());
    ::_exit(errors.size() == 1 && errors[0].starts_with("files: ") ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // One failure does not stop the work: plan.json and outputs are gone although files could not be
  // emptied.
  EXPECT_FALSE(fs::exists(dir / "s/plan.json"));
  EXPECT_FALSE(fs::exists(dir / "s/outputs"));
  EXPECT_TRUE(fs::exists(dir / "s/files/root-owned/y"));
}

}  // namespace
}  // namespace zu::cli
