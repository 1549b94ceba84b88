// The run folder: its lock, new dated folders, the plan copy and the checks before a folder is used
// again, and the sweep of leftover temporary files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json/json.hpp"
#include "runtime/folder/run_folder.hpp"
#include "scratch_dir.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;
using zu::testing::ScratchDir;
using zu::testing::slurp;

// Turns a lock attempt into text that can be compared. When the attempt is passed as a temporary,
// a lock it took is dropped at the end of the statement, so asking does not keep the folder
// locked.
std::string message_of(const core::Result<RunFolderLock>& r) { return r ? "locked" : r.error().message; }

TEST(LockRunFolder, TakesTheLockOnceAndGivesItBackWhenDropped) {
  ScratchDir dir;
  fs::create_directories(dir / "run");
  // A lock file that already exists does not mean the folder is locked, and its contents must
  // survive the locking.
  zu::testing::put_file(dir / "run/run.lock", "left alone");
  {
    auto first = lock_run_folder(dir / "run", "runs/x");
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // The second attempt is refused within the same process too, where POSIX record locks would
    // not conflict.
    EXPECT_EQ(message_of(lock_run_folder(dir / "run", "runs/x")), "another invocation is running runs/x");
  }
  EXPECT_EQ(message_of(lock_run_folder(dir / "run", "runs/x")), "locked");
  EXPECT_EQ(slurp(dir / "run/run.lock"), "left alone");

  fs::create_directory_symlink(dir / "run", dir / "link");
  {
    // Both names lead to the same folder, so they share one lock. The message uses the name given
    // by the refused caller, not the holder's.
    auto through_link = lock_run_folder(dir / "link", "link");
    ASSERT_TRUE(through_link.has_value());
    EXPECT_EQ(message_of(lock_run_folder(dir / "run", "run")), "another invocation is running run");
  }
}

TEST(LockRunFolder, RefusesWhatIsNotAFolderAndALinkedLockFile) {
  ScratchDir dir;
  zu::testing::put_file(dir / "file", "");
  fs::create_directories(dir / "linked");
  zu::testing::put_file(dir / "elsewhere.lock", "");
  // The linked lock files come in two forms, one with an existing target and one without. Opening
  // the second with creation allowed would make a file outside the folder.
  fs::create_symlink(dir / "elsewhere.lock", dir / "linked/run.lock");
  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "nothing-here", dir / "dangling/run.lock");
  fs::create_directories(dir / "blocked/run.lock");
  // A path that is a plain file is worded like a missing folder. Both linked lock files give the
  // "was removed" message, while a folder in the lock file's place gives the system's own error.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "file", "shown no longer exists"},
      {dir / "missing", "shown no longer exists"},
      {dir / "linked", "shown was removed while this invocation started"},
      {dir / "dangling", "shown was removed while this invocation started"},
      {dir / "blocked", "cannot open shown/run.lock: Is a directory (os error 21)"},
  };
  for (const auto& [folder, message] : cases) EXPECT_EQ(message_of(lock_run_folder(folder, "shown")), message) << folder;
  // Neither link was followed: no target was created, and the existing one is still empty.
  EXPECT_FALSE(fs::exists(dir / "nothing-here"));
  EXPECT_EQ(slurp(dir / "elsewhere.lock"), "");
}

TEST(LockRunFolder, MakesTheFolderFirstWhenAsked) {
  ScratchDir dir;
  // Missing parent folders are made as well.
  auto made = make_and_lock_run_folder(dir / "a/b/c", "a/b/c");
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(fs::is_regular_file(dir / "a/b/c/run.lock"));
  zu::testing::put_file(dir / "f", "");
  EXPECT_EQ(message_of(make_and_lock_run_folder(dir / "f/run", "f/run")),
            "cannot make f/run: Not a directory (os error 20)");
}

TEST(MakeDatedRunFolder, TakesTheSmallestFreeNumber) {
  ScratchDir dir;
  fs::create_directories(dir / "runs/hero/2025-03-14-1");
  fs::create_directories(dir / "runs/hero/2025-03-14-3");
  // 1 and 3 are taken, so the gap at 2 is filled first; the next call finds 1 to 3 taken and gets
  // 4.
  auto second = make_dated_run_folder(dir / "runs", "hero", "2025-03-14");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, dir / "runs/hero/2025-03-14-2");
  auto fourth = make_dated_run_folder(dir / "runs", "hero", "2025-03-14");
  EXPECT_EQ(*fourth, dir / "runs/hero/2025-03-14-4");

  // Whatever has the name makes the number taken, not only a folder.
  zu::testing::put_file(dir / "runs/other/2025-03-14-1", "a file takes the name too");
  EXPECT_EQ(*make_dated_run_folder(dir / "runs", "other", "2025-03-14"), dir / "runs/other/2025-03-14-2");

  // Without a date argument the local date is used, in the same ten-character form as
  // "2025-03-14".
  auto today = make_dated_run_folder(dir / "runs", "today");
  ASSERT_TRUE(today.has_value());
  EXPECT_EQ(today->filename(), local_date_text() + "-1");
  EXPECT_EQ(local_date_text().size(), 10u);

  zu::testing::put_file(dir / "blocker", "");
  // The base is a plain file, so no number could work; the error is returned instead of trying the
  // next one.
  auto refused = make_dated_run_folder(dir / "blocker", "hero", "2025-03-14");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::not_a_directory);
}

// 64 characters, the length of a SHA-256 in hex.
const std::string kDigest(64, 'd');

TEST(RunPlan, ReadingAndTheChecksBeforeAFolderIsUsedAgain) {
  struct Case {
    std::optional<std::string> plan;  // none: no plan.json
    std::string read;                 // "absent", "plan" or the unreadable reason
    std::string plan_check;           // "" when accepted
    std::string stand_in_check;       // with a stand-in
    std::string plain_check;          // without one
  };
  const std::string other = "shown holds a run of another workflow or other inputs; choose a new folder";
  const std::string stand_in_run = "shown holds a stand-in run; resume it with --stand-in, or choose a new folder";
  const std::string plain_run =
      "shown holds a run without a stand-in; resume it without --stand-in, or choose a new folder";
  auto unreadable = [](std::string reason) {
    return "shown holds a plan.json that cannot be read (" + reason + "); choose a new folder";
  };
  const std::vector<Case> cases = {
      {std::nullopt, "absent", "", "", ""},
      {R"({"plan":")" + kDigest + R"("})", "plan", "", plain_run, ""},
      {R"({"plan":")" + kDigest + R"(","stand_in":true})", "plan", "", "", stand_in_run},
      {R"({"plan":")" + kDigest + R"(","stand_in":"true"})", "plan", "", plain_run, ""},
      {R"({"plan":")" + std::string(64, 'e') + R"("})", "plan", other, plain_run, ""},
      {R"({"plan":7})", "plan", other, plain_run, ""},
      {R"({})", "plan", other, plain_run, ""},
      {"[1]", "it is not a JSON object", unreadable("it is not a JSON object"), unreadable("it is not a JSON object"),
       unreadable("it is not a JSON object")},
      {"{\"plan\":\"\xff\"}", "it is not UTF-8 text", unreadable("it is not UTF-8 text"),
       unreadable("it is not UTF-8 text"), unreadable("it is not UTF-8 text")},
      {"{", "line 1: an unterminated object", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan.value_or("(none)"));
    ScratchDir dir;
    if (c.plan) zu::testing::put_file(dir / "plan.json", *c.plan);
    // The read has three outcomes, kept apart because an absent plan is accepted while an
    // unreadable one is refused with its reason.
    RunPlanRead read = read_run_plan(dir.path());
    std::string seen = std::holds_alternative<RunPlanAbsent>(read)      ? "absent"
                       : std::holds_alternative<core::JsonValue>(read) ? "plan"
                                                                        : std::get<RunPlanUnreadable>(read).reason;
    if (c.read.starts_with("line ")) {
      EXPECT_TRUE(seen.starts_with("line 1: ")) << seen;
      continue;
    }
    EXPECT_EQ(seen, c.read);
    auto message = [](const core::Result<void>& r) { return r ? std::string() : r.error().message; };
    EXPECT_EQ(message(check_folder_plan(dir.path(), "shown", kDigest)), c.plan_check);
    EXPECT_EQ(message(check_folder_stand_in(dir.path(), "shown", true)), c.stand_in_check);
    EXPECT_EQ(message(check_folder_stand_in(dir.path(), "shown", false)), c.plain_check);
    // Both at once: the plan's refusal first.
    EXPECT_EQ(message(check_folder_run(dir.path(), "shown", kDigest, true)),
              c.plan_check.empty() ? c.stand_in_check : c.plan_check);
    EXPECT_EQ(message(check_folder_run(dir.path(), "shown", kDigest, false)),
              c.plan_check.empty() ? c.plain_check : c.plan_check);
  }
}

TEST(RunPlan, PlanStandInIsTheJsonValueTrueOnly) {
  EXPECT_TRUE(plan_stand_in(*core::parse_json(R"({"stand_in":true})")));
  // Neither 1 nor the string "true" counts, and a document that is not an object gives false
  // instead of failing.
  for (const char* json : {R"({"stand_in":1})", R"({"stand_in":"true"})", R"({})", "[true]", "true"})
    EXPECT_FALSE(plan_stand_in(*core::parse_json(json))) << json;
}

TEST(RunPlan, BuildRunPlanSetsTheRunMembersInOrder) {
  // The document already has a "plan" member. Its value is replaced where it stands, between
  // "kind" and "workflow", while the new members are added at the end.
  auto document = core::parse_json(R"({"kind":"zu-graph-v1","plan":"old","workflow":{"id":"hero"}})");
  RunPlanMembers members;
  members.plan_digest = kDigest;
  members.steps = *core::parse_json(R"({"a":{}})");
  // A missing input is still written, as {"missing":true}, so the plan shows that it was asked
  // for. The number 2.0 is written as 2.
  members.inputs = {{"count", core::Value(2.0)}, {"missing", core::Value::missing()}};
  members.view_origins = {"http://localhost:3000"};
  auto plain = build_run_plan(*document, members);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(core::compact_json(*plain),
            R"({"kind":"zu-graph-v1","plan":")" + kDigest + R"(","workflow":{"id":"hero"},"steps":{"a":{}},)"
            R"("inputs":{"count":2,"missing":{"missing":true}},"view_origins":["http://localhost:3000"]})");
  // These two members were left out of the first plan because they were not set; once set, they
  // come last.
  members.takes_file = "hero.takes.yaml";
  members.stand_in = true;
  auto full = build_run_plan(*document, members);
  EXPECT_TRUE(core::compact_json(*full).ends_with(R"(,"takes_file":"hero.takes.yaml","stand_in":true})"));

  // A document that is not an object has no place for members and comes back unchanged.
  EXPECT_EQ(*build_run_plan(JsonValue(3), members), JsonValue(3));
  // The document may itself be a failed result; its error is passed on as it is.
  auto failed = build_run_plan(core::fail(core::ErrorClass::Document, "a number the document cannot hold"), members);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "a number the document cannot hold");
}

TEST(RunPlan, WritePlanIfAbsentNeverRewritesAPlan) {
  ScratchDir dir;
  auto lock = make_and_lock_run_folder(dir / "run", "run");
  ASSERT_TRUE(lock.has_value());
  const JsonValue plan = *core::parse_json(R"({"kind":"zu-graph-v1","b":[1],"a":{}})");
  // A false result means no error. It is also what comes back when a plan is already there, so it
  // does not tell whether anything was written.
  EXPECT_FALSE(write_plan_if_absent(*lock, plan));
  EXPECT_EQ(slurp(dir / "run/plan.json"), core::pretty_json(plan));
  EXPECT_FALSE(write_plan_if_absent(*lock, JsonValue("other")));
  EXPECT_EQ(slurp(dir / "run/plan.json"), core::pretty_json(plan));

  // What counts is that the name exists, not what it holds: an empty file or a folder called
  // plan.json also stops the write.
  for (const char* kind : {"empty", "folder"}) {
    ScratchDir other;
    auto l = make_and_lock_run_folder(other / "run", "run");
    if (std::string(kind) == "empty") zu::testing::put_file(other / "run/plan.json", "");
    else fs::create_directories(other / "run/plan.json");
    EXPECT_FALSE(write_plan_if_absent(*l, plan));
    if (std::string(kind) == "empty") EXPECT_EQ(slurp(other / "run/plan.json"), "");
    else EXPECT_TRUE(fs::is_directory(other / "run/plan.json"));
    // No temporary file may remain when the write is given up.
    EXPECT_EQ(zu::testing::names_under(other / "run"), (std::vector<std::string>{"plan.json", "run.lock"}));
  }
}

TEST(RemoveStaleTempFiles, RemovesLeftoversAnywhereButNeverEntersLinkedFolders) {
  ScratchDir dir;
  auto lock = make_and_lock_run_folder(dir / "run", "run");
  ASSERT_TRUE(lock.has_value());
  // The form that is swept: a dot, 16 lower-case hex digits and ".part".
  const std::string temp = ".0123456789abcdef.part";
  zu::testing::put_file(dir / "run" / temp, "");
  zu::testing::put_file(dir / "run/files/hero" / temp, "");
  // This name and the upper-case one after it come close to the form but must stay, as they could
  // be someone's own files.
  zu::testing::put_file(dir / "run/files/hero/a.part", "");
  zu::testing::put_file(dir / "run/files/hero/.0123456789ABCDEF.part", "");
  zu::testing::put_file(dir / "elsewhere" / temp, "");
  // The linked folder holds a matching name outside the run folder, which must survive.
  fs::create_directory_symlink(dir / "elsewhere", dir / "run/files/linked");
  // The sweep takes the lock as its argument, so a caller has to hold the folder before removing
  // temporary files from it.
  remove_stale_temp_files(*lock);
  EXPECT_FALSE(fs::exists(dir / "run" / temp));
  EXPECT_FALSE(fs::exists(dir / "run/files/hero" / temp));
  EXPECT_TRUE(fs::exists(dir / "run/files/hero/a.part"));
  EXPECT_TRUE(fs::exists(dir / "run/files/hero/.0123456789ABCDEF.part"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / temp));
  EXPECT_TRUE(fs::exists(dir / "run/run.lock"));
}

TEST(FolderErrorText, WordsMissingFilesTheRunFoldersWay) {
  // A missing file has its own wording without an error number; the folder error below keeps the
  // system's text and adds the number.
  EXPECT_EQ(folder_error_text(std::make_error_code(std::errc::no_such_file_or_directory)), "no such file or folder");
  EXPECT_EQ(folder_error_text(std::make_error_code(std::errc::permission_denied)), "permission denied");
  EXPECT_EQ(folder_error_text({EISDIR, std::system_category()}), "Is a directory (os error 21)");
  EXPECT_EQ(events_path("/r"), fs::path("/r/events.jsonl"));
  EXPECT_EQ(plan_path("/r"), fs::path("/r/plan.json"));
}

}  // namespace
}  // namespace zu::runtime
