// The project's run index: recording folders inside and outside the project, entries read back and
// refused, removal, the index lock, and the test of whether an index records a folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "core/json/json.hpp"
#include "runtime/folder/run_index.hpp"
#include "scratch_dir.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using zu::testing::ScratchDir;
using zu::testing::slurp;

// Runs the run index functions against real folders in a scratch directory and checks both what
// they return and the bytes and modes they leave on disk. entry_path works out which file stands
// for a folder's relative text, so a test can record a folder, then read, age or overwrite that
// one file and ask the index again. Tests of refused entries write the files themselves instead of
// recording. Each test that touches the disk builds its own project root, so no state passes
// between them.
fs::path entry_path(const fs::path& root, std::string_view rel) {
  return runs_index_path(root) / run_index_entry_name(rel);
}

TEST(RunRelativePath, ComparesComponentByComponent) {
  struct Case {
    const char* base;
    const char* target;
    const char* relative;
  };
  // "/pq/r" begins with the characters of "/p" but not with its component, so it counts as outside
  // and stays absolute. Doubled slashes, "." and a trailing slash drop out, while ".." is kept as
  // written: "/p/../x" loses "/p" and leaves "../x".
  const std::vector<Case> cases = {
      {"/p", "/p", "."},           {"/p", "/p/runs/a/", "runs/a"}, {"/p", "/q/r", "/q/r"},
      {"/p/", "/p//runs/./a", "runs/a"}, {"/p", "/pq/r", "/pq/r"},  {"/", "/a/b", "a/b"},
      {"/p", "/p/../x", "../x"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_relative_path(c.base, c.target), c.relative) << c.target;
  auto bad = run_relative_path("/p", "/p/\xff");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoError::Kind::InvalidInput);
  EXPECT_EQ(bad.error().text(), "the run folder's path is not UTF-8");
  // The byte 0xFF cannot occur in UTF-8. The check also covers a target outside the base, where
  // the answer would have been the absolute path.
  EXPECT_FALSE(run_relative_path("/p", "/q/\xff").has_value());
}

TEST(RecordRunInIndex, RecordsInsideOutsideAndTheRootItself) {
  ScratchDir dir;
  const fs::path root = dir / "project";
  fs::create_directories(root / "runs/hero/2025-03-14-1");
  fs::create_directories(dir / "elsewhere/run");
  // The three calls cover the three forms of entry text: a path relative to the root, "." for the
  // root itself, and an absolute path for a run outside it.
  ASSERT_TRUE(record_run_in_index(root, root / "runs/hero/2025-03-14-1").has_value());
  ASSERT_TRUE(record_run_in_index(root, root).has_value());
  ASSERT_TRUE(record_run_in_index(root, dir / "elsewhere/run").has_value());

  EXPECT_EQ(slurp(entry_path(root, "runs/hero/2025-03-14-1")), "{\"folder\":\"runs/hero/2025-03-14-1\"}\n");
  EXPECT_EQ(slurp(entry_path(root, ".")), "{\"folder\":\".\"}\n");
  const std::string outside = (dir / "elsewhere/run").string();
  // The scratch path is known only at run time, so the expected line goes through the JSON writer,
  // which does whatever escaping the path needs.
  EXPECT_EQ(slurp(entry_path(root, outside)), core::compact_json(core::JsonValue(core::JsonObject{{"folder", outside}})) + "\n");
  EXPECT_EQ(slurp(runs_index_path(root) / ".gitignore"), "*\n");
  struct stat st;
  ::stat(runs_index_path(root).c_str(), &st);
  // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type, so
  // 0700 must match exactly: no access for group or others.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::stat((root / ".zu").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::stat(entry_path(root, ".").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto listed = list_run_index(root);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  // A set makes the comparison independent of the order in which the index is listed. Relative
  // entries come back joined to the root, so the expected paths are absolute.
  std::set<std::string> folders;
  for (const fs::path& p : *listed) folders.insert(p.string());
  EXPECT_EQ(folders, (std::set<std::string>{root.string(), (root / "runs/hero/2025-03-14-1").string(), outside}));
  for (const auto& name : zu::testing::names_under(runs_index_path(root))) EXPECT_FALSE(name.ends_with(".part")) << name;
}

TEST(RecordRunInIndex, ASecondRecordAndALinkedFolderShareTheEntry) {
  ScratchDir dir;
  const fs::path root = dir / "project";
  fs::create_directories(root / "runs/a");
  ASSERT_TRUE(record_run_in_index(root, root / "runs/a").has_value());
  const fs::path entry = entry_path(root, "runs/a");
  // Sets the entry's access and modification times to 1,000,000 seconds after the epoch, so that a
  // later rewrite would show up as a newer time.
  struct timespec old_time[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ::utimensat(AT_FDCWD, entry.c_str(), old_time, 0);
  fs::create_directory_symlink(root / "runs/a", dir / "link");
  ASSERT_TRUE(record_run_in_index(root, root / "runs/a").has_value());
  // The link lies outside the root. Were it not resolved before the entry name is made, it would
  // be recorded under its own absolute path as a second entry.
  ASSERT_TRUE(record_run_in_index(root, dir / "link").has_value());
  struct stat st;
  ::stat(entry.c_str(), &st);
  // The old time survives both calls, so an existing entry is left alone rather than rewritten
  // with the same bytes.
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000);
  EXPECT_EQ(zu::testing::names_under(runs_index_path(root)),
            (std::vector<std::string>{".gitignore", run_index_entry_name("runs/a")}));
}

TEST(RecordRunInIndex, AnIndexThatIsNotAFolderIsRefusedAndNothingIsWritten) {
  ScratchDir dir;
  const fs::path root = dir / "project";
  fs::create_directories(root / ".zu");
  fs::create_directories(root / "run");
  zu::testing::put_file(root / ".zu/runs", "a file");
  auto refused = record_run_in_index(root, root / "run");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), (root / ".zu/runs").string() + " is not a folder");
  EXPECT_EQ(slurp(root / ".zu/runs"), "a file");

  fs::remove(root / ".zu/runs");
  fs::create_directories(dir / "real");
  // A link to a real folder is refused just like a plain file, even though calls that follow links
  // would accept it. The target must stay empty, which shows that nothing was written through the
  // link.
  fs::create_directory_symlink(dir / "real", root / ".zu/runs");
  EXPECT_EQ(record_run_in_index(root, root / "run").error().text(), (root / ".zu/runs").string() + " is not a folder");
  EXPECT_TRUE(zu::testing::names_under(dir / "real").empty());

  // The index is still a link at this point, so the not-found error shows that a missing run
  // folder is reported ahead of an unusable index.
  EXPECT_TRUE(record_run_in_index(root, root / "no-such-run").error().not_found());
}

TEST(ListRunIndex, SkipsOtherNamesAndRefusesEntriesThatAreNotEntries) {
  ScratchDir dir;
  const fs::path root = dir / "project";
  fs::create_directories(root);
  // Listing a project without an index gives an empty list, and reading must not create .zu as a
  // side effect.
  EXPECT_TRUE(list_run_index(root)->empty());
  EXPECT_FALSE(fs::exists(root / ".zu"));

  fs::create_directories(runs_index_path(root));
  zu::testing::put_file(runs_index_path(root) / "notes.txt", "hello");
  zu::testing::put_file(runs_index_path(root) / ".gitignore", "*\n");
  zu::testing::put_file(runs_index_path(root) / "lock", "");
  // This file is skipped because of its name. Its content, "[]", is refused in the first case
  // below once it sits under a proper entry name.
  zu::testing::put_file(runs_index_path(root) / (std::string(64, 'A') + ".json"), "[]");
  EXPECT_TRUE(list_run_index(root)->empty());

  struct Case {
    std::string name_of;  // the text the file is named after
    std::string content;
  };
  // Where the folder text has "..", a leading "./" or a backslash, the file name matches that
  // text, so the refusal comes from the path itself. The second case is the reverse: a good path
  // under another folder's name. The last is well-formed JSON but longer than the 65,536 bytes
  // that are read.
  const std::vector<Case> cases = {
      {"runs/a", "[]"},
      {"runs/a", R"({"folder":"runs/b"})"},
      {"runs/../x", R"({"folder":"runs/../x"})"},
      {"./x", R"({"folder":"./x"})"},
      {"a\\b", R"({"folder":"a\\b"})"},
      {"runs/a", R"({"folder":"runs/a"} x)"},
      {"runs/a", R"({"folder":7})"},
      {"big", R"({"folder":"big","pad":")" + std::string(70'000, 'x') + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    ScratchDir d;
    const fs::path r = d / "project";
    const std::string name = run_index_entry_name(c.name_of);
    zu::testing::put_file(runs_index_path(r) / name, c.content);
    auto listed = list_run_index(r);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(listed.error().text(), ".zu/runs/" + name + " is not a run index entry");
  }

  // Later "." and empty components are fine; the path is the root joined with the pieces.
  ScratchDir d;
  const fs::path r = d / "project";
  // The "." is allowed here because it is not the first component, unlike in the refused "./x"
  // above.
  zu::testing::put_file(runs_index_path(r) / run_index_entry_name("runs//./a"), R"({"folder":"runs//./a"})");
  auto listed = list_run_index(r);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], r / "runs/a");
}

TEST(RemoveRunIndexEntry, AnswersWhetherThereWasOne) {
  ScratchDir dir;
  const fs::path root = dir / "project";
  fs::create_directories(root / "runs/a");
  ASSERT_TRUE(record_run_in_index(root, root / "runs/a").has_value());
  EXPECT_EQ(remove_run_index_entry(root, root / "runs/a"), true);
  EXPECT_EQ(remove_run_index_entry(root, root / "runs/a"), false);
  // Removing a folder that does not exist is a plain false, whereas recording one is a not-found
  // error.
  EXPECT_EQ(remove_run_index_entry(root, root / "never"), false);
  // A path that is not UTF-8 has no entry text, so the answer is again false and not an error.
  EXPECT_EQ(remove_run_index_entry(root, root / "\xff"), false);
}

TEST(RunIndexRecordsFolder, AcceptsOnlyARegularEntryThatNamesTheFolder) {
  ScratchDir dir;
  const fs::path root = dir / "project";
  fs::create_directories(root / "runs/a");
  ASSERT_TRUE(record_run_in_index(root, root / "runs/a").has_value());
  ASSERT_TRUE(record_run_in_index(root, root).has_value());
  EXPECT_TRUE(run_index_records_folder(root / "runs/a", root));
  EXPECT_TRUE(run_index_records_folder(root, root));
  EXPECT_FALSE(run_index_records_folder(root / "runs/b", root));

  const fs::path entry = entry_path(root, "runs/a");
  // Exactly 65,536 bytes is read; one more is not.
  std::string padded = R"({"folder":"runs/a"})";
  // The object takes 19 bytes, so 65,517 spaces bring it to 65,536. JSON permits trailing
  // whitespace, which leaves the size as the only thing under test.
  padded += std::string(65'536 - padded.size(), ' ');
  zu::testing::put_file(entry, padded);
  EXPECT_TRUE(run_index_records_folder(root / "runs/a", root));
  zu::testing::put_file(entry, padded + " ");
  EXPECT_FALSE(run_index_records_folder(root / "runs/a", root));
  // A copied entry naming another folder, or a link to a valid entry, does not count.
  zu::testing::put_file(entry, R"({"folder":"runs/c"})");
  EXPECT_FALSE(run_index_records_folder(root / "runs/a", root));
  zu::testing::put_file(dir / "valid.json", R"({"folder":"runs/a"})");
  // create_symlink fails when the name is taken, so the regular entry has to go first.
  fs::remove(entry);
  fs::create_symlink(dir / "valid.json", entry);
  EXPECT_FALSE(run_index_records_folder(root / "runs/a", root));
  zu::testing::put_file(entry_path(root, "runs/d"), R"({"folder":"runs/d"} trailing)");
  EXPECT_FALSE(run_index_records_folder(root / "runs/d", root));
}

TEST(FindAncestor, TheNearestIndexThatRecordsTheFolderElseTheFallback) {
  ScratchDir dir;
  const fs::path outer = dir / "outer";
  const fs::path inner = outer / "inner";
  const fs::path run = inner / "runs/a";
  fs::create_directories(run);
  ASSERT_TRUE(record_run_in_index(outer, run).has_value());
  // inner has no index yet, so the search goes past it to outer, which recorded the run as
  // "inner/runs/a".
  EXPECT_EQ(find_ancestor(run, dir / "nowhere"), outer);
  ASSERT_TRUE(record_run_in_index(inner, run).has_value());
  // Both indexes now record the run and the nearer one wins, even with outer passed as the
  // fallback.
  EXPECT_EQ(find_ancestor(run, outer), inner);

  const fs::path fallback = dir / "fallback";
  fs::create_directories(fallback);
  fs::create_directories(dir / "loose/run");
  // The fallback is returned only if its own index records the folder. Here it has no entry, so
  // there is no answer until the next call records one.
  EXPECT_EQ(find_ancestor(dir / "loose/run", fallback), std::nullopt);
  ASSERT_TRUE(record_run_in_index(fallback, dir / "loose/run").has_value());
  EXPECT_EQ(find_ancestor(dir / "loose/run", fallback), fallback);
}

TEST(LockRunsIndex, WaitsWithANoteWhileAnotherProcessHoldsIt) {
  ScratchDir dir;
  const fs::path root = dir / "project";
  fs::create_directories(root);
  // ready tells the parent that the child has tried for the lock; release keeps the child alive,
  // and the lock held, until the parent writes to it.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  // The child leaves through _exit, so the destructors of dir and of its lock do not run there;
  // the lock goes when the process ends.
  if (holder == 0) {
    auto lock = lock_runs_index(root, [](std::string_view) {});
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // This read blocks until the child has reported, so the parent's own attempt is certain to come
  // second.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::vector<std::string> notes;
  // The note comes before the wait: only then does the holder let go.
  auto lock = lock_runs_index(root, [&](std::string_view line) {
    // This byte is what lets the child exit. If the call waited before giving its note, both
    // processes would hang.
    notes.emplace_back(line);
    (void)!::write(release[1], "x", 1);
  });
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  EXPECT_EQ(notes, std::vector<std::string>{"waiting for another zezuv-ud runs remove to finish"});
  EXPECT_TRUE(fs::is_regular_file(runs_index_path(root) / "lock"));
  // The root's parent does not exist, so the call returns an error.
  auto again = lock_runs_index(dir / "elsewhere-file-parent/missing-root");
  EXPECT_FALSE(again.has_value());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace zu::runtime
