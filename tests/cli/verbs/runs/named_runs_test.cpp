// Named run folders: creation, resumption, identity and the lookup by workflow id or name.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "../../child_run.hpp"
#include "cli/print/invoker.hpp"
#include "cli/verbs/runs/named_runs.hpp"
#include "core/json/json.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::ScratchDir;

// Drives the named-run functions against scratch folders filled with hand-written plan.json and
// events.jsonl files. A name is first claimed by creating an empty folder, and resuming works once
// that folder holds a plan and a start event with the same name. Identity is read from those two
// files, with the plan file's modification time as the fallback. The lookup walks the runs folder,
// matches on workflow id and optional name, and returns the newest run, or an error when the
// choice would be ambiguous, too large or too late.
std::string plan_text(const std::string& id, const std::optional<std::string>& file = "flows/wf.yaml") {
  return R"({"kind":"zu-graph-v1","workflow":{"id":")" + id + "\"" + (file ? R"(,"file":")" + *file + "\"" : "") + "}}";
}

// The closing newline matters: the reader counts complete lines, so a record without it would be
// ignored.
std::string started(const std::string& created_at, const std::optional<std::string>& name = std::nullopt) {
  return R"({"event":"run_started","created_at":")" + created_at + "\"" + (name ? R"(,"name":")" + *name + "\"" : "") +
         "}\n";
}

// Without events no events.jsonl is made, which leaves the plan file's time as the run's time.
// Calling it again for the same folder replaces the files.
void make_run(const fs::path& folder, const std::string& plan, const std::string& events = "") {
  put_file(folder / "plan.json", plan);
  if (!events.empty()) put_file(folder / "events.jsonl", events);
}

// The ASSERT leaves this helper and not the calling test, so a failure is recorded while the test
// runs on.
void set_mtime(const fs::path& file, time_t seconds) {
  struct utimbuf times{seconds, seconds};
  ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

TEST(NamedRuns, CreateThenResume) {
  ScratchDir dir;
  const fs::path runs = dir / "runs";
  auto hero = create_named_run(runs, "wf", "flows/wf.yaml", "Hero");
  auto lower = create_named_run(runs, "wf", "flows/wf.yaml", "hero");
  ASSERT_TRUE(hero && lower);
  // The first level is keyed by the workflow's file, so equal ids from different files stay apart.
  // The digest after the name keeps Hero and hero distinct even on a file system that ignores
  // case.
  EXPECT_EQ(*hero, runs / "wf" / ("named-" + core::sha256_hex("flows/wf.yaml")) / ("Hero-" + core::sha256_hex("Hero")));
  EXPECT_NE(*hero, *lower);
  // Creating claims the name and writes nothing into the folder, which is why a claim can exist
  // without a run.
  EXPECT_TRUE(fs::is_empty(*hero));

  // The invoker is set once a process, so the claim is tried again in a child of its own.
  auto again = zu::testing::run_in_child([&] {
    // The invoker decides how the command in the message is spelled, here velto zu.
    set_current_invoker(Invoker::Velto);
    auto claimed = create_named_run(runs, "wf", "flows/wf.yaml", "Hero");
    if (claimed) return 1;
    std::fputs(claimed.error().message.c_str(), stdout);
    // fflush returns 0 on success, and that becomes the child's status; it also makes sure the
    // message has been written out before the child ends.
    return std::fflush(stdout);
  });
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out,
            "run wf/Hero was claimed but holds no run; remove the claim with velto zu runs remove wf/Hero, or choose a new name");

  const std::string no_named = "no named run wf/Hero; create it with --name Hero";
  // The folder exists, but a bare claim has no plan or events, so for resuming it is the same as
  // no run.
  EXPECT_EQ(resume_named_run(runs, "wf", "flows/wf.yaml", "Hero").error().message, no_named);
  make_run(*hero, plan_text("wf"), started("2026-05-01T09:30:00.250Z"));
  EXPECT_EQ(resume_named_run(runs, "wf", "flows/wf.yaml", "Hero").error().message, no_named);  // no name recorded
  make_run(*hero, plan_text("wf"), started("2026-05-01T09:30:00.250Z", "Hero"));
  EXPECT_EQ(resume_named_run(runs, "wf", "flows/wf.yaml", "Hero"), *hero);
  // Another workflow file leads to another named- folder, so the run is not found although id and
  // name agree.
  EXPECT_EQ(resume_named_run(runs, "wf", "flows/other.yaml", "Hero").error().message, no_named);
  // The folder now holds a run, so the same call that reported an unused claim above reports an
  // existing run.
  EXPECT_EQ(create_named_run(runs, "wf", "flows/wf.yaml", "Hero").error().message,
            "run wf/Hero already exists; use --resume Hero or choose a new name");
  EXPECT_EQ(create_named_run(runs, "wf", "flows/wf.yaml", "-x").error().message,
            "run names use 1–64 ASCII letters, digits, underscores or hyphens, beginning with a letter or digit");
}

TEST(NamedRuns, LinksOnTheWayAreRefused) {
  ScratchDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "runs");
  // The link stands where the workflow's own folder would be, so following it would put the run
  // into real.
  fs::create_directory_symlink(dir / "real", dir / "runs/wf");
  auto made = create_named_run(dir / "runs", "wf", "f.yaml", "a");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "named run folders cannot traverse symbolic links or non-directories");
  EXPECT_TRUE(fs::is_empty(dir / "real"));
  // A run reached through the link is not resumed either.
  const fs::path through = dir / "real" / ("named-" + core::sha256_hex("f.yaml")) / ("a-" + core::sha256_hex("a"));
  // This places a complete run exactly where the link leads, with matching file and name. The link
  // is then the one reason left for refusing it.
  make_run(through, plan_text("wf", "f.yaml"), started("2026-01-01T00:00:00Z", "a"));
  EXPECT_EQ(resume_named_run(dir / "runs", "wf", "f.yaml", "a").error().message, "no named run wf/a; create it with --name a");
  put_file(dir / "file", "");
  // A regular file in the middle of the path is refused as well, while missing folders are created
  // at each level.
  EXPECT_FALSE(ensure_real_folder(dir / "file/below"));
  EXPECT_TRUE(ensure_real_folder(dir / "x/y/z"));
  EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
}

TEST(NamedRuns, IdentityFallsBackToThePlanTime) {
  ScratchDir dir;
  // The valid start event on the second line is not used: the unreadable line before it makes the
  // reader fall back to the plan, and so the name is lost too.
  make_run(dir / "a", plan_text("wf", std::nullopt), "{not json\n" + started("2026-01-01T00:00:00Z", "x"));
  // 86,400 seconds is one day after the epoch, hence 1970-01-02T00:00:00.000Z below.
  set_mtime(dir / "a/plan.json", 86400);
  auto identity = read_run_identity(dir / "a");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->workflow_file, "");
  EXPECT_EQ(identity->created_at, "1970-01-02T00:00:00.000Z");
  EXPECT_FALSE(identity->name);
  // Only complete lines count; the first run_started wins.
  make_run(dir / "b", plan_text("wf"), started("2026-01-01T00:00:00.5+01:00", "first") + started("2027-01-01T00:00:00Z", "second") +
                                           R"({"event":"run_started")");
  identity = read_run_identity(dir / "b");
  ASSERT_TRUE(identity);
  // Times are normalized to UTC with milliseconds: half a second past midnight at +01:00 is
  // 23:00:00.500 on the day before.
  EXPECT_EQ(identity->created_at, "2025-12-31T23:00:00.500Z");
  EXPECT_EQ(identity->name, "first");
  // Another plan kind is no identity at all; there is no fallback for this.
  make_run(dir / "c", R"({"kind":"zu-graph-v2","workflow":{"id":"wf"}})");
  EXPECT_FALSE(read_run_identity(dir / "c"));
  make_run(dir / "d", plan_text("wf"));
  // A link in the place of events.jsonl is an error, unlike an unreadable line, which merely leads
  // to the plan's time.
  fs::create_directory_symlink(dir / "b", dir / "d/events.jsonl");
  EXPECT_FALSE(read_run_identity(dir / "d"));
  EXPECT_FALSE(read_run_identity(dir / "missing"));
}

TEST(NamedRuns, LookupByIdAndName) {
  ScratchDir dir;
  const fs::path runs = dir / "runs";
  make_run(runs / "wf/2026-01-01-1", plan_text("wf"), started("2026-01-01T10:00:00Z"));
  make_run(runs / "wf/2026-01-01-2", plan_text("wf"), started("2026-01-01T11:00:00Z"));
  make_run(runs / "wf/named-x/best", plan_text("wf"), started("2026-01-01T09:00:00Z", "best"));
  make_run(runs / "other/2026-01-01-1", plan_text("other"), started("2027-01-01T00:00:00Z"));
  make_run(runs / "a/b/c/d/e", plan_text("wf"), started("2030-01-01T00:00:00Z"));  // depth 5: not found
  // Of the runs with this id the one started at 11:00 is the newest. The run of other is later
  // still, but its id does not match.
  EXPECT_EQ(*find_run_by_target(runs, "wf", std::nullopt, std::nullopt), runs / "wf/2026-01-01-2");
  EXPECT_EQ(*find_run_by_target(runs, "wf", "best", std::nullopt), runs / "wf/named-x/best");
  // Finding nothing is a successful result that holds no path; errors are kept for lookups that
  // cannot be decided.
  EXPECT_EQ(*find_run_by_target(runs, "wf", "none", std::nullopt), std::nullopt);
  EXPECT_EQ(*find_run_by_target(runs, "nobody", std::nullopt, std::nullopt), std::nullopt);

  // This second best is an hour older, yet the lookup does not settle it by time: two runs with
  // one name are ambiguous.
  make_run(runs / "wf/named-y/best", plan_text("wf"), started("2026-01-01T08:00:00Z", "best"));
  EXPECT_EQ(find_run_by_target(runs, "wf", "best", std::nullopt).error().message,
            "named run wf/best is ambiguous; inspect an explicit run folder");

  // A deadline is a starting moment and a length of time. A length of zero has already run out
  // when the lookup begins.
  const LookupDeadline past{std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()};
  EXPECT_EQ(find_run_by_target(runs, "wf", std::nullopt, past).error().message,
            "the control wait deadline expired during run discovery");
  const LookupDeadline later{std::chrono::steady_clock::now(), std::chrono::hours(1)};
  EXPECT_TRUE(find_run_by_target(runs, "wf", std::nullopt, later));

  // A plan without a file counts as a source different from flows/wf.yaml. The sources are
  // compared before the name is applied: the new run has no name, yet the lookup for best fails
  // too, and with this message instead of the ambiguous one.
  make_run(runs / "wf/2026-01-01-3", plan_text("wf", std::nullopt), started("2026-01-01T12:00:00Z"));
  for (const auto& name : {std::optional<std::string>(), std::optional<std::string>("best")}) {
    EXPECT_EQ(find_run_by_target(runs, "wf", name, std::nullopt).error().message,
              "workflow wf has runs from multiple sources; inspect an explicit run folder");
  }
}

TEST(NamedRuns, EqualTimesPickTheGreatestPath) {
  ScratchDir dir;
  const fs::path runs = dir / "runs";
  for (const char* name : {"2026-01-01-2", "2026-01-01-10", "2026-01-01-1"}) {
    // No events are written, so the three runs take their time from plan.json, which the next line
    // sets to the same second.
    make_run(runs / "wf" / name, plan_text("wf"));
    set_mtime(runs / "wf" / name / "plan.json", 1000);
  }
  // Paths are compared as text, not by their trailing number: 2026-01-01-2 is greater than
  // 2026-01-01-10, because 2 sorts after 1.
  EXPECT_EQ(*find_run_by_target(runs, "wf", std::nullopt, std::nullopt), runs / "wf/2026-01-01-2");
}

TEST(NamedRuns, TheLookupCountsEntries) {
  ScratchDir dir;
  const fs::path runs = dir / "runs";
  make_run(runs / "wf/run", plan_text("wf"), started("2026-01-01T00:00:00Z"));
  // runs lists wf and filler, wf lists run, filler its files: 2 + 1 + 2046 = 2049. A run is never listed.
  for (int i = 0; i < 2046; ++i) put_file(runs / "filler" / std::to_string(i), "");
  EXPECT_EQ(find_run_by_target(runs, "wf", std::nullopt, std::nullopt).error().message,
            "run lookup exceeds 2048 entries; inspect an explicit run folder");
  // Removing one file brings the count to exactly 2048, which is still allowed; the limit is
  // crossed at 2049.
  fs::remove(runs / "filler/0");
  EXPECT_EQ(*find_run_by_target(runs, "wf", std::nullopt, std::nullopt), runs / "wf/run");
}

}  // namespace
}  // namespace zu::cli
