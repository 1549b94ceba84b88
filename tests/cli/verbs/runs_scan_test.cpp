// The runs scan over small fixture projects: places, claimed and removing folders, runs found through
// the index and the catalog, summaries and their states, findings instead of failures, and the order
// of entries.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/verbs/runs_scan.hpp"
#include "recording_catalog.hpp"
#include "core/json/json.hpp"
#include "runtime/folder/run_index.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::ScratchDir;

// Scans small projects written to scratch folders and compares the result with short lines of
// text. plan_text and started build the JSON, make_run writes it, scan_runs reads the project, and
// entry_lines and finding_lines turn entries and findings into strings in the order the scan gave
// them. The extra argument of the two text helpers is pasted in before the closing brace, so it
// must start with a comma. Later tests read the same folders with and without the event records,
// or one by one with summarize_run_folder, and expect the same summaries, so a change to one way
// of reading has to hold for the others.
std::string plan_text(const std::string& workflow_id, const std::string& file = "flows/wf.yaml",
                      const std::string& extra = "") {
  return R"({"kind":"zu-graph-v1","workflow":{"id":")" + workflow_id + R"(","file":")" + file + R"("})" + extra + "}";
}

// The closing line break completes the record, so several results can be joined with + into one
// log.
std::string started(const std::string& created_at, const std::string& extra = "") {
  return R"({"event":"run_started","created_at":")" + created_at + R"(")" + extra + "}\n";
}

// Empty events mean that no events.jsonl is written at all, which makes a planned run. An empty
// plan, in contrast, still creates plan.json.
void make_run(const fs::path& folder, const std::string& plan, const std::string& events = "") {
  put_file(folder / "plan.json", plan);
  if (!events.empty()) put_file(folder / "events.jsonl", events);
}

// The project's initialiser reads the scratch path, so dir has to be declared, and thereby
// initialised, before project.
struct Project {
  ScratchDir dir;
  core::Project project = [this] {
    core::Project p = core::default_project();
    p.root = dir.path();
    return p;
  }();
  fs::path runs() const { return dir / "runs"; }
};

// One line per entry and finding, as compact as a test can read them.
std::vector<std::string> entry_lines(const RunScan& scan, const fs::path& root) {
  std::vector<std::string> out;
  for (const ScannedRun& e : scan.entries) {
    // lexically_relative works on the text of the path alone. It therefore also serves folders
    // that are gone, and it does not resolve links.
    std::string line = std::string(scan_kind_name(e.kind)) + " " + e.path.lexically_relative(root).string() + " " +
                       std::string(run_place_name(e.place));
    // This is the entry's own workflow, not the workflow_id of its summary. A run whose place is
    // "other" therefore shows no wf= although its plan names a workflow.
    if (e.workflow) line += " wf=" + *e.workflow;
    if (e.name) line += " name=" + *e.name;
    if (e.summary) line += " " + e.summary->state;
    out.push_back(line);
  }
  return out;
}

// The message is part of the line, so these tests also pin down the wording of findings.
std::vector<std::string> finding_lines(const RunScan& scan, const fs::path& root) {
  std::vector<std::string> out;
  for (const ScanFinding& f : scan.findings)
    out.push_back(std::string(finding_kind_name(f.kind)) + " " + f.path.lexically_relative(root).string() + ": " + f.message);
  return out;
}

TEST(ScanRuns, AnEmptyProjectGivesAnEmptyScan) {
  Project p;
  RunScan scan = scan_runs(p.project);
  EXPECT_TRUE(scan.entries.empty());
  EXPECT_TRUE(scan.findings.empty());
  EXPECT_EQ(scan.runs_root, std::nullopt);
  // Scanning must leave a project as it found it: no runs folder and no index may appear.
  EXPECT_TRUE(testing::names_under(p.dir.path()).empty());
}

TEST(ScanRuns, PlacesOfRunsBelowTheRunsFolder) {
  Project p;
  const std::string named_name = "best-run";
  // A named place has two levels: "named-" with the hash of the workflow file, then the run's
  // name, a dash and the hash of that name.
  const std::string named = "runs/wf/named-" + core::sha256_hex("flows/wf.yaml") + "/" + named_name + "-" +
                            core::sha256_hex(named_name);
  // A dated place needs the workflow id of the plan to equal the folder above, so the second run
  // is "other". The number must start at 1 and have no leading zero, which rules out -0 and -01.
  // 9999-99-99 passes, so the date is judged by its shape and not by the calendar.
  make_run(p.dir / "runs/wf/2025-03-04-1", plan_text("wf"), started("2025-03-04T10:00:00Z"));
  make_run(p.dir / "runs/wf/2025-03-04-2", plan_text("other"), started("2025-03-04T09:00:00Z"));
  make_run(p.dir / "runs/wf/2025-03-04-0", plan_text("wf"), started("2025-03-04T08:00:00Z"));
  make_run(p.dir / "runs/wf/2025-03-04-01", plan_text("wf"), started("2025-03-04T07:00:00Z"));
  make_run(p.dir / "runs/wf/9999-99-99-7", plan_text("wf"), started("2025-03-04T06:00:00Z"));
  make_run(p.dir / named, plan_text("wf"), started("2025-03-04T05:00:00Z", R"(,"name":"best-run")"));
  // The same shape whose plan names another workflow file is an ordinary run.
  make_run(p.dir / ("runs/wf/named-" + std::string(64, 'a') + "/x-" + core::sha256_hex("x")), plan_text("wf"),
           started("2025-03-04T04:00:00Z"));
  make_run(p.dir / "runs/deep/a/b/c", plan_text("deep"), started("2025-03-04T03:00:00Z"));
  RunScan scan = scan_runs(p.project);
  EXPECT_EQ(scan.runs_root, p.runs());
  // The start times go down by an hour from run to run, from 10:00 to 03:00, so listing the newest
  // first gives the order in which the runs were made above.
  EXPECT_EQ(entry_lines(scan, p.dir.path()),
            (std::vector<std::string>{
                "run runs/wf/2025-03-04-1 dated wf=wf unfinished",
                "run runs/wf/2025-03-04-2 other unfinished",
                "run runs/wf/2025-03-04-0 other unfinished",
                "run runs/wf/2025-03-04-01 other unfinished",
                "run runs/wf/9999-99-99-7 dated wf=wf unfinished",
                "run " + named + " named wf=wf name=best-run unfinished",
                "run runs/wf/named-" + std::string(64, 'a') + "/x-" + core::sha256_hex("x") + " other unfinished",
                "run runs/deep/a/b/c other unfinished",
            }));
  // The [0] is evaluated only when the check fails, and then there is at least one finding to
  // print.
  EXPECT_TRUE(scan.findings.empty()) << finding_lines(scan, p.dir.path())[0];
}

TEST(ScanRuns, ClaimedAndHalfMadeFoldersAndRemovalStaging) {
  Project p;
  put_file(p.dir / "runs/wf/2025-03-04-2/run.lock", "");
  // Neither this file nor the .part file counts as content, so the folder is still claimed and not
  // reported for holding files without a plan.
  put_file(p.dir / "runs/wf/2025-03-04-2/.DS_Store", "");
  put_file(p.dir / "runs/wf/2025-03-04-2/.0123456789abcdef.part", "");
  put_file(p.dir / "runs/wf/2025-03-04-3/run.lock", "");
  // A foreign file turns the claimed folder into a no_plan finding, but the walk goes on below it
  // and finds the run in inner.
  put_file(p.dir / "runs/wf/2025-03-04-3/notes.txt", "mine");
  make_run(p.dir / "runs/wf/2025-03-04-3/inner", plan_text("wf"), started("2025-01-01T00:00:00Z"));
  // A staged folder is one entry and is not walked, so the dated folder inside it does not appear
  // as claimed. Directly below runs it has no workflow, while the one below wf is placed as dated
  // with wf.
  fs::create_directories(p.dir / "runs/.removing-0123456789abcdef/wf/2025-03-04-1");
  fs::create_directories(p.dir / "runs/wf/.removing-0123456789abcdef");
  // Staging names use lower-case hex digits. With capitals the folder is an ordinary one, and the
  // run inside it is listed.
  make_run(p.dir / "runs/wf/.removing-0123456789ABCDEF", plan_text("wf"), started("2025-01-02T00:00:00Z"));
  fs::create_directories(p.dir / "runs/wf/2025-03-04-4");
  RunScan scan = scan_runs(p.project);
  auto lines = entry_lines(scan, p.dir.path());
  ASSERT_EQ(lines.size(), 6u);
  // Runs come first, the newest at the top, so 2 January stands before 1 January. The removing and
  // claimed folders follow in the order of their paths.
  EXPECT_EQ(lines, (std::vector<std::string>{"run runs/wf/.removing-0123456789ABCDEF other unfinished",
                                             "run runs/wf/2025-03-04-3/inner other unfinished",
                                             "removing runs/.removing-0123456789abcdef other",
                                             "removing runs/wf/.removing-0123456789abcdef dated wf=wf",
                                             "claimed runs/wf/2025-03-04-2 dated wf=wf",
                                             "claimed runs/wf/2025-03-04-4 dated wf=wf"}));
  EXPECT_EQ(finding_lines(scan, p.dir.path()),
            std::vector<std::string>{"no_plan runs/wf/2025-03-04-3: it holds files but no plan.json"});
}

TEST(ScanRuns, SummariesAndTheirStates) {
  Project p;
  const std::string finished_incomplete = R"({"event":"run_finished","ok":false,"incomplete":true,"stopped":"budget","charged_usd":1.5})"
                                          "\n";
  struct Case {
    std::string events;
    std::string state;
    std::optional<std::string> stopped;
    std::optional<std::string> charged;
  };
  // A new start drops what an earlier finish said: the third case is unfinished, with no stopped
  // reason or charge. Members of the wrong type read as absent, so "stopped":7 and
  // "charged_usd":"2" vanish while the run still succeeded. A finish without ok counts as failed,
  // and a charge of 0 is kept apart from no charge.
  const std::vector<Case> cases = {
      {"", "planned", std::nullopt, std::nullopt},
      {started("2025-01-01T00:00:00Z") + finished_incomplete, "incomplete", "budget", "1.5"},
      {started("2025-01-01T00:00:00Z") + finished_incomplete + started("2025-01-01T00:00:00Z"), "unfinished",
       std::nullopt, std::nullopt},
      {started("2025-01-01T00:00:00Z") + R"({"event":"run_finished","ok":true,"stopped":7,"charged_usd":"2"})" "\n",
       "succeeded", std::nullopt, std::nullopt},
      {started("2025-01-01T00:00:00Z") + R"({"event":"run_finished"})" "\n", "failed", std::nullopt, std::nullopt},
      {started("2025-01-01T00:00:00Z") + R"({"event":"run_cancelled","charged_usd":0})" "\n", "cancelled",
       std::nullopt, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    ScratchDir dir;
    make_run(dir.path(), plan_text("wf", "flows/wf.yaml", R"(,"takes_file":"flows/wf.takes.yaml")"), c.events);
    auto summary = summarize_run_folder(dir.path());
    ASSERT_TRUE(summary.has_value()) << summary.error();
    EXPECT_EQ(summary->state, c.state);
    EXPECT_EQ(summary->stopped, c.stopped);
    // The charge is a JSON value, so it is compared by its canonical text, with an absent charge
    // kept as nullopt.
    EXPECT_EQ(summary->charged_usd ? std::optional<std::string>(core::canonical_json(*summary->charged_usd))
                                   : std::nullopt,
              c.charged);
    EXPECT_EQ(summary->workflow_id, "wf");
    EXPECT_EQ(summary->workflow_file, "flows/wf.yaml");
    EXPECT_EQ(summary->takes_file, "flows/wf.takes.yaml");
    EXPECT_FALSE(summary->stand_in);
  }

  ScratchDir dir;
  // The time is turned into UTC: 02:00 at +02:00 becomes 00:00Z. A takes_file that climbs out with
  // ".." is read as absent.
  make_run(dir.path(), plan_text("wf", "f", R"(,"takes_file":"../out.yaml")"),
           started("2024-01-01T02:00:00+02:00", R"(,"name":"hero","stand_in":true)"));
  // This plan time has no effect while the log gives a start time. Once the log is deleted, the
  // run is dated by it: 1'700'000'000 seconds is 2023-11-14T22:13:20Z.
  struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ::utimensat(AT_FDCWD, (dir / "plan.json").c_str(), times, 0);
  auto summary = summarize_run_folder(dir.path());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->created_at, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(summary->name, "hero");
  EXPECT_TRUE(summary->stand_in);
  EXPECT_EQ(summary->takes_file, std::nullopt);
  EXPECT_EQ(summary->events.size(), 1u);
  fs::remove(dir / "events.jsonl");
  EXPECT_EQ(summarize_run_folder(dir.path())->created_at, "2023-11-14T22:13:20.000Z");
  // The name came from the start record, so it disappears with the log.
  EXPECT_EQ(summarize_run_folder(dir.path())->name, std::nullopt);
}

TEST(ScanRuns, PlansThatAreNotRunsOfThisProgram) {
  Project p;
  // The kind is right but the workflow has no id, so this is a foreign plan, just like text that
  // is not JSON. The later folders hold something that cannot be read as a plan or log at all, and
  // those become unreadable_run.
  make_run(p.dir / "runs/wf/2025-03-04-1", R"({"kind":"zu-graph-v1","workflow":{"name":"x"}})");
  make_run(p.dir / "runs/wf/2025-03-04-2", "not json at all");
  put_file(p.dir / "runs/real-plan.json", plan_text("wf"));
  fs::create_directories(p.dir / "runs/wf/2025-03-04-3");
  // The link leads to a valid plan, so the refusal is due to the link itself and not to what it
  // points at.
  fs::create_symlink(p.dir / "runs/real-plan.json", p.dir / "runs/wf/2025-03-04-3/plan.json");
  make_run(p.dir / "runs/wf/2025-03-04-4", plan_text("wf"));
  // A folder in place of the log makes the summary fail although the plan is good.
  fs::create_directories(p.dir / "runs/wf/2025-03-04-4/events.jsonl");
  make_run(p.dir / "runs/wf/2025-03-04-4/later/x", plan_text("wf"));
  make_run(p.dir / "runs/wf/2025-03-04-5", "{\"kind\":\"\xff\"}");
  RunScan scan = scan_runs(p.project);
  auto findings = finding_lines(scan, p.dir.path());
  // Sorting keeps the test independent of the order in which the walk meets the folders.
  std::sort(findings.begin(), findings.end());
  EXPECT_EQ(findings, (std::vector<std::string>{
                          "foreign_run runs/wf/2025-03-04-1: plan.json is not an ZU plan",
                          "foreign_run runs/wf/2025-03-04-2: plan.json is not an ZU plan",
                          "unreadable_run runs/wf/2025-03-04-3: plan.json is not a regular file",
                          "unreadable_run runs/wf/2025-03-04-4: events.jsonl is not a regular file",
                          "unreadable_run runs/wf/2025-03-04-5: plan.json: it is not UTF-8 text",
                      }));
  // The folder whose summary failed is still walked.
  EXPECT_EQ(entry_lines(scan, p.dir.path()), std::vector<std::string>{"run runs/wf/2025-03-04-4/later/x other planned"});
}

TEST(ScanRuns, PlansUpTo16MiBAreRead) {
  ScratchDir dir;
  // The workflow has an id and no file, and the plan is still accepted.
  const std::string head = R"({"kind":"zu-graph-v1","workflow":{"id":"wf"},"pad":")";
  // The 2 leaves room for the closing quote and brace, so the text is exactly 16 MiB, the largest
  // size that is read.
  std::string plan = head + std::string(16 * 1024 * 1024 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(plan.size(), 16'777'216u);
  put_file(dir / "plan.json", plan);
  EXPECT_EQ(check_plan_json(dir.path()).kind, PlanCheck::Kind::plan);
  // The extra x goes in before the closing quote and brace. The JSON stays valid, and one byte too
  // many is the sole reason for the refusal.
  plan.insert(plan.size() - 2, "x");
  put_file(dir / "plan.json", plan);
  PlanCheck too_large = check_plan_json(dir.path());
  EXPECT_EQ(too_large.kind, PlanCheck::Kind::problem);
  EXPECT_EQ(too_large.message, "plan.json is too large");
  fs::remove(dir / "plan.json");
  EXPECT_EQ(check_plan_json(dir.path()).kind, PlanCheck::Kind::absent);
}

TEST(ScanRuns, InsideARunFolderOddEntriesAndItsOwnFoldersArePassedOver) {
  Project p;
  const fs::path run = p.dir / "runs/wf/2025-03-04-1";
  make_run(run, plan_text("wf"), started("2025-01-02T00:00:00Z"));
  // Valid plans inside a run's own three folders must not be listed as runs. The same nesting
  // below extra, which is not one of them, is found.
  for (const char* own : {"outputs", "files", "views"}) make_run(run / own / "nested", plan_text("wf"));
  make_run(run / "extra/nested", plan_text("wf"), started("2025-01-01T00:00:00Z"));
  // elsewhere is not created, so the link leads nowhere. Inside a run folder it gives no finding,
  // while the same link directly below wf does.
  fs::create_symlink(p.dir / "elsewhere", run / "a-link");
  put_file(run / "bad\xffname", "");
  // Outside a run folder the same entries are findings.
  fs::create_symlink(p.dir / "elsewhere", p.dir / "runs/wf/a-link");
  put_file(p.dir / "runs/wf/bad\xffname", "");
  // The pipe stands for entries that are neither file, folder nor link, which get a message of
  // their own.
  ASSERT_EQ(::mkfifo((p.dir / "runs/wf/pipe").c_str(), 0600), 0);
  RunScan scan = scan_runs(p.project);
  EXPECT_EQ(entry_lines(scan, p.dir.path()),
            (std::vector<std::string>{"run runs/wf/2025-03-04-1 dated wf=wf unfinished",
                                      "run runs/wf/2025-03-04-1/extra/nested other unfinished"}));
  auto findings = finding_lines(scan, p.dir.path());
  std::sort(findings.begin(), findings.end());
  EXPECT_EQ(findings, (std::vector<std::string>{"skipped_entry runs/wf/a-link: a symbolic link",
                                                "skipped_entry runs/wf/bad\xffname: not a UTF-8 name",
                                                "skipped_entry runs/wf/pipe: not a regular file or folder"}));
}

// A run folder is listed only for the folders it holds: one with none, one with only its own folders,
// and one whose summary cannot be read, each holding a run or not.
TEST(ScanRuns, RunsInsideRunFoldersAreFoundWhateverTheFolderHolds) {
  Project p;
  make_run(p.dir / "runs/wf/2025-03-04-1", plan_text("wf"), started("2025-01-01T00:00:00Z"));
  make_run(p.dir / "runs/wf/2025-03-04-2", plan_text("wf"), started("2025-01-02T00:00:00Z"));
  put_file(p.dir / "runs/wf/2025-03-04-2/outputs/a.txt", "x");
  make_run(p.dir / "runs/wf/2025-03-04-3", plan_text("wf"), started("2025-01-03T00:00:00Z"));
  make_run(p.dir / "runs/wf/2025-03-04-3/deeper/inner", plan_text("wf"), started("2025-01-04T00:00:00Z"));
  make_run(p.dir / "runs/wf/2025-03-04-4", plan_text("wf"));
  // A pipe as the log makes the summary fail. This folder also holds a run and the fifth does not,
  // so both become findings but just one leads to a further entry.
  ASSERT_EQ(::mkfifo((p.dir / "runs/wf/2025-03-04-4/events.jsonl").c_str(), 0600), 0);
  make_run(p.dir / "runs/wf/2025-03-04-4/inner", plan_text("wf"), started("2025-01-05T00:00:00Z"));
  make_run(p.dir / "runs/wf/2025-03-04-5", plan_text("wf"));
  ASSERT_EQ(::mkfifo((p.dir / "runs/wf/2025-03-04-5/events.jsonl").c_str(), 0600), 0);
  const RunScan scan = scan_runs(p.project, no_catalog(), RunEvents::summary_only);
  // The start times rise with the folder numbers, so the list runs backwards. The inner run of
  // folder 4 has the latest time and comes first, although folder 4 itself has no entry.
  EXPECT_EQ(entry_lines(scan, p.dir.path()),
            (std::vector<std::string>{"run runs/wf/2025-03-04-4/inner other unfinished",
                                      "run runs/wf/2025-03-04-3/deeper/inner other unfinished",
                                      "run runs/wf/2025-03-04-3 dated wf=wf unfinished",
                                      "run runs/wf/2025-03-04-2 dated wf=wf unfinished",
                                      "run runs/wf/2025-03-04-1 dated wf=wf unfinished"}));
  auto findings = finding_lines(scan, p.dir.path());
  std::sort(findings.begin(), findings.end());
  EXPECT_EQ(findings, (std::vector<std::string>{"unreadable_run runs/wf/2025-03-04-4: events.jsonl is not a regular file",
                                                "unreadable_run runs/wf/2025-03-04-5: events.jsonl is not a regular file"}));
}

TEST(ScanRuns, ARunsFolderThatIsAFileIsOneFindingAndTheIndexIsStillRead) {
  Project p;
  put_file(p.runs(), "not a folder");
  make_run(p.dir / "outside/run", plan_text("wf"), started("2025-01-01T00:00:00Z"));
  // The index is a second source beside the walk, so this run must be listed even though nothing
  // below runs can be read.
  ASSERT_TRUE(runtime::record_run_in_index(p.dir.path(), p.dir / "outside/run").has_value());
  RunScan scan = scan_runs(p.project);
  EXPECT_EQ(finding_lines(scan, p.dir.path()), std::vector<std::string>{"walk_error runs: not a folder"});
  EXPECT_EQ(entry_lines(scan, p.dir.path()), std::vector<std::string>{"run outside/run outside unfinished"});
  // The root is reported just when it is a folder that could be walked.
  EXPECT_EQ(scan.runs_root, std::nullopt);

  // runs is still a file, so the path below it cannot be opened. The finding then carries the
  // system's error text instead of the scanner's own "not a folder".
  p.project.runs = "runs/below";
  scan = scan_runs(p.project);
  EXPECT_EQ(finding_lines(scan, p.dir.path()), std::vector<std::string>{"walk_error runs/below: Not a directory (os error 20)"});
}

using FakeCatalog = RecordingCatalog;

TEST(ScanRuns, FoldersNamedByTheIndexAndTheCatalog) {
  Project p;
  const fs::path in_runs = p.dir / "runs/wf/2025-03-04-1";
  make_run(in_runs, plan_text("wf"), started("2025-01-02T00:00:00Z"));
  make_run(p.dir / "elsewhere/a", plan_text("wf"), started("2025-01-03T00:00:00Z"));
  fs::create_directories(p.dir / "elsewhere/gone");
  put_file(p.dir / "elsewhere/real/notes.txt", "not a run");
  fs::create_directory_symlink(p.dir / "elsewhere/real", p.dir / "elsewhere/linked");
  put_file(p.dir / "elsewhere/claimed/run.lock", "");
  fs::create_directories(p.dir / "elsewhere/.removing-00000000000000ff");
  for (const char* f : {"elsewhere/a", "elsewhere/gone", "elsewhere/linked", "elsewhere/claimed",
                        "elsewhere/.removing-00000000000000ff"})
    ASSERT_TRUE(runtime::record_run_in_index(p.dir.path(), p.dir / f).has_value()) << f;
  ASSERT_TRUE(runtime::record_run_in_index(p.dir.path(), in_runs).has_value());
  // The folder is deleted after it was recorded, so its index entry outlives it and the scan
  // reports it as missing.
  fs::remove_all(p.dir / "elsewhere/gone");
  // The linked folder was recorded under its real path; the catalog names the link itself.
  FakeCatalog catalog;
  // The trailing slash must not make a second entry: elsewhere/a is named by the index and the
  // catalog but listed once. The run below runs is even found three ways, by the walk, the index
  // and the catalog.
  catalog.listing.folders = {p.dir / "elsewhere/a/", p.dir / "elsewhere/linked", p.dir / "runs/wf/2025-03-04-1"};
  catalog.listing.unreadable = {"broken.json"};
  RunScan scan = scan_runs(p.project, catalog);
  EXPECT_EQ(entry_lines(scan, p.dir.path()),
            (std::vector<std::string>{"run elsewhere/a outside unfinished",
                                      "run runs/wf/2025-03-04-1 dated wf=wf unfinished",
                                      "removing elsewhere/.removing-00000000000000ff outside",
                                      "claimed elsewhere/claimed outside", "missing elsewhere/gone outside"}));
  auto findings = finding_lines(scan, p.dir.path());
  std::sort(findings.begin(), findings.end());
  // The folder and the link to it are reported separately. The real path comes from the index and
  // holds files without a plan, while the catalog names the link, which is not followed.
  EXPECT_EQ(findings, (std::vector<std::string>{
                          "no_plan elsewhere/real: it holds files but no plan.json",
                          "unreachable_run elsewhere/linked: not a folder",
                          "unreadable_entry .zu/service/entries/broken.json: a catalog entry that cannot be read",
                      }));

  catalog.fails = "The local service state directory is unavailable.";
  // The entry's file name has the right form but its content is not an index entry, so the index
  // fails at the same time as the catalog.
  put_file(runtime::runs_index_path(p.dir.path()) / runtime::run_index_entry_name("x"), "[]");
  scan = scan_runs(p.project, catalog);
  EXPECT_EQ(finding_lines(scan, p.dir.path()),
            (std::vector<std::string>{"unreadable_entry .zu/runs: .zu/runs/" + runtime::run_index_entry_name("x") +
                                          " is not a run index entry",
                                      "unreadable_entry .zu/service: The local service state directory is unavailable."}));
  // One bad entry makes the scan do without the whole index: elsewhere/a still has a good entry
  // there but is no longer listed. What the walk finds below runs does not depend on either
  // source.
  EXPECT_EQ(entry_lines(scan, p.dir.path()), std::vector<std::string>{"run runs/wf/2025-03-04-1 dated wf=wf unfinished"});
}

}  // namespace
}  // namespace zu::cli

namespace zu::cli {
namespace {

// Everything a summary says but its records, as one line.
std::string summary_line(const ScannedRun& e) {
  if (!e.summary) return e.path.filename().string() + " no summary";
  const RunSummary& s = *e.summary;
  // The folder name comes first, so sorting the lines sorts them by folder. A dash marks an absent
  // value, which keeps the columns in place.
  return e.path.filename().string() + " " + s.workflow_id + " " + s.workflow_file + " " + s.created_at + " " +
         s.name.value_or("-") + " " + s.state + " " + s.stopped.value_or("-") + " " +
         (s.charged_usd ? core::canonical_json(*s.charged_usd) : "-") + " " + s.takes_file.value_or("-") +
         (s.stand_in ? " stand-in" : "") + (s.legacy_interrupted ? " interrupted" : "");
}

TEST(ScanRuns, ASummaryWithoutTheRecordsSaysWhatOneWithThemSays) {
  Project p;
  // Two forms of one record, without and with the call it was made for. They decide below which
  // runs count as interrupted.
  const std::string reserved = R"({"event":"budget_reserved","amount_usd":1})"
                               "\n";
  const std::string named = R"({"event":"budget_reserved","call":{"id":"c","with":{"deep":[1,{"x":"y"}]}}})"
                            "\n";
  // A log's position gives its folder number, counted from one: the first becomes 2025-01-01-1.
  // The expectations below use these numbers, so a new log belongs at the end.
  const std::vector<std::string> logs = {
      "",
      started("2025-01-01T00:00:00Z", R"(,"name":"first")") +
          started("2025-01-02T00:00:00Z", R"(,"name":"second","stand_in":true)") +
          R"({"event":"run_finished","ok":false,"incomplete":true,"stopped":"budget","charged_usd":1.5})"
          "\n",
      started("2025-01-01T00:00:00Z") +
          R"({"event":"run_cancelled","charged_usd":0})"
          "\n" +
          started("2025-01-03T00:00:00Z"),
      // A start without a time dates the run by its plan, even when a later one has a time.
      R"({"event":"run_started","name":7})"
      "\n" +
          started("2025-01-04T00:00:00Z"),
      // A complete line that is not an event leaves the rest of the log unknown: the run is a finding.
      started("2025-01-05T00:00:00Z") + "{\"event\":\"run_finished\",\"ok\":tru}\n" +
          R"({"event":"run_finished","ok":true})"
          "\n",
      // An escaped name is the same name.
      started("2025-01-06T00:00:00Z") +
          R"({"event":"run\u005ffinished","ok":true,"charged_usd":2,"outputs":{"a":[1,2,{"b":null}]}})"
          "\n",
      started("2025-01-07T00:00:00Z") + reserved,
      started("2025-01-08T00:00:00Z") + reserved + started("2025-01-08T01:00:00Z") + named +
          R"({"event":"run_finished","ok":false})"
          "\n",
      started("2025-01-09T00:00:00Z") + reserved +
          R"({"event":"run_finished","ok":true})"
          "\n",
      started("2025-01-10T00:00:00Z") + named +
          "{\"event\":\"node_finished\",\"id\":\"s#1\"}\n{\"event\":\"run_fin",
      // Records of other events are checked all the same, though nothing of them is built: a repeated key,
      // bytes that are not UTF-8 or a record nested too deeply is such a line.
      started("2025-01-11T00:00:00Z") + R"({"event":"node_started","id":"a","id":"b"})"
                                        "\n" R"({"event":"run_finished","ok":true})"
                                        "\n",
      started("2025-01-12T00:00:00Z") + "{\"event\":\"node_started\",\"id\":\"\xff\"}\n" +
          R"({"event":"run_finished","ok":true})"
          "\n",
      started("2025-01-13T00:00:00Z") + R"({"event":"node_started","with":)" + std::string(600, '[') +
          std::string(600, ']') + "}\n" + R"({"event":"run_finished","ok":true})"
                                          "\n",
      // A record that names a folded event elsewhere than in `event` folds nothing.
      started("2025-01-14T00:00:00Z") + R"({"event":"node_finished","note":"run_finished","ok":true})"
                                        "\n",
      started("2025-01-15T00:00:00Z") + R"({"event":"node_started","id":"a"})"
                                        "\n" R"({"event":"node\u005ffinished","id":"a"})"
                                        "\n" R"({"event":"run_cancelled","charged_usd":0.25})"
                                        "\n",
  };
  for (std::size_t i = 0; i < logs.size(); ++i)
    make_run(p.dir / ("runs/wf/2025-01-01-" + std::to_string(i + 1)),
             plan_text("wf", "flows/wf.yaml", R"(,"takes_file":"t.yaml")"), logs[i]);
  const RunScan full = scan_runs(p.project);
  const RunScan brief = scan_runs(p.project, no_catalog(), RunEvents::summary_only);
  // The names are sorted as text, which puts -11 before -5.
  const std::vector<std::string> damaged = {"2025-01-01-11", "2025-01-01-12", "2025-01-01-13", "2025-01-01-5"};
  for (const RunScan* scan : {&full, &brief}) {
    std::vector<std::string> found;
    for (const ScanFinding& f : scan->findings) {
      EXPECT_EQ(f.kind, FindingKind::unreadable_run);
      EXPECT_EQ(f.message, "events.jsonl: line 2 is not an event");
      found.push_back(f.path.filename().string());
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, damaged);
  }
  // The loop below uses one index for both lists, so unequal lengths have to end the test here.
  ASSERT_EQ(full.entries.size(), logs.size() - damaged.size());
  ASSERT_EQ(brief.entries.size(), logs.size() - damaged.size());
  std::vector<std::string> interrupted;
  for (std::size_t i = 0; i < full.entries.size(); ++i) {
    EXPECT_EQ(summary_line(brief.entries[i]), summary_line(full.entries[i]));
    ASSERT_TRUE(full.entries[i].summary && brief.entries[i].summary);
    // Without the records the interrupted flag cannot be worked out afterwards, so the lighter
    // scan must set it while reading. The full scan's flag is compared with legacy_interrupted
    // over the records it kept.
    EXPECT_TRUE(brief.entries[i].summary->events.empty());
    EXPECT_EQ(full.entries[i].summary->legacy_interrupted,
              legacy_interrupted(full.entries[i].summary->events));
    if (brief.entries[i].summary->legacy_interrupted)
      interrupted.push_back(brief.entries[i].path.filename().string());
  }
  std::sort(interrupted.begin(), interrupted.end());
  // Runs 7 and 8 have a reservation that names no call. Run 9 has one too but goes on to succeed,
  // and the reservation in run 10 names its call, so neither of these counts.
  EXPECT_EQ(interrupted, (std::vector<std::string>{"2025-01-01-7", "2025-01-01-8"}));
  // The states read through the lighter parse.
  std::vector<std::string> states;
  for (const ScannedRun& e : brief.entries)
    states.push_back(e.path.filename().string() + " " + e.summary->state);
  std::sort(states.begin(), states.end());
  // Run 10 ends in a record cut off before its line break, which is passed over, so the run is
  // unfinished and not damaged. Run 14 has run_finished in its note and not as its event, so it is
  // unfinished too. Run 3 was cancelled and then started again, which leaves it unfinished.
  EXPECT_EQ(states, (std::vector<std::string>{"2025-01-01-1 planned", "2025-01-01-10 unfinished",
                                              "2025-01-01-14 unfinished", "2025-01-01-15 cancelled",
                                              "2025-01-01-2 incomplete", "2025-01-01-3 unfinished",
                                              "2025-01-01-4 unfinished",
                                              "2025-01-01-6 succeeded", "2025-01-01-7 unfinished",
                                              "2025-01-01-8 failed", "2025-01-01-9 succeeded"}));
}

TEST(ScanRuns, ALogThatIsAPipeOrALinkIsRefusedWithoutWaiting) {
  Project p;
  make_run(p.dir / "runs/wf/2025-03-04-1", plan_text("wf"));
  // Opening a pipe for reading normally waits until something opens it for writing. Nothing does
  // so here, so a scan that simply opened the log would hang.
  ASSERT_EQ(::mkfifo((p.dir / "runs/wf/2025-03-04-1/events.jsonl").c_str(), 0600), 0);
  make_run(p.dir / "runs/wf/2025-03-04-2", plan_text("wf"));
  put_file(p.dir / "elsewhere.jsonl", started("2025-01-01T00:00:00Z"));
  // The target is a good log, so the link alone is the reason for the refusal.
  fs::create_symlink(p.dir / "elsewhere.jsonl", p.dir / "runs/wf/2025-03-04-2/events.jsonl");
  make_run(p.dir / "runs/wf/2025-03-04-3", plan_text("wf"));
  // A link to nothing must not pass for an absent log, as the folder would then be listed as a
  // planned run.
  fs::create_symlink(p.dir / "nowhere.jsonl", p.dir / "runs/wf/2025-03-04-3/events.jsonl");
  // The empty plan is written just so that the folder exists. It is then replaced by a pipe, which
  // shows that plan.json follows the same rule as the log.
  make_run(p.dir / "runs/wf/2025-03-04-4", "");
  fs::remove(p.dir / "runs/wf/2025-03-04-4/plan.json");
  ASSERT_EQ(::mkfifo((p.dir / "runs/wf/2025-03-04-4/plan.json").c_str(), 0600), 0);
  for (RunEvents events : {RunEvents::kept, RunEvents::summary_only}) {
    RunScan scan = scan_runs(p.project, no_catalog(), events);
    auto findings = finding_lines(scan, p.dir.path());
    std::sort(findings.begin(), findings.end());
    EXPECT_EQ(findings, (std::vector<std::string>{
                            "unreadable_run runs/wf/2025-03-04-1: events.jsonl is not a regular file",
                            "unreadable_run runs/wf/2025-03-04-2: events.jsonl is not a regular file",
                            "unreadable_run runs/wf/2025-03-04-3: events.jsonl is not a regular file",
                            "unreadable_run runs/wf/2025-03-04-4: plan.json is not a regular file",
                        }));
    // The first three folders have valid plans, yet a log that is refused keeps them out of the
    // entries altogether.
    EXPECT_TRUE(scan.entries.empty());
  }
}

}  // namespace
}  // namespace zu::cli

namespace zu::cli {
namespace {

// The scan builds only a few members of each plan and record; what it says of a run must be what the
// whole plan and the whole log say, so a fold that comes to read a member the scan does not keep shows
// here instead of reading as absent.
TEST(ScanRuns, TheMembersTheScanKeepsAreAllItsFoldsRead) {
  Project p;
  // The plan carries members that belong to the log, such as name, created_at, ok and charged_usd,
  // with values unlike those in the records. If one way of reading took them from the plan and the
  // other did not, the lines would differ.
  const std::string rich_plan =
      plan_text("wf", "flows/wf.yaml",
                R"(,"plan":"d1","stand_in":true,"takes_file":"takes/t.yaml","name":"plan-name","created_at":"2020-01-01T00:00:00Z",)"
                R"("instances":{"a":{"id":"a"}},"ok":true,"state":"succeeded","charged_usd":9)");
  // The records hold look-alikes as well: node_finished has its own charge of 3 and a stopped
  // reason beside the run's charge of 2, and the finish has a second name.
  const std::vector<std::pair<std::string, std::string>> runs = {
      {rich_plan, ""},
      {rich_plan,
       started("2025-02-01T00:00:00Z", R"(,"name":"n","stand_in":true,"invocation_id":"i","pid":4,"plan":"d1")") +
           R"({"event":"budget_reserved","amount_usd":2,"ceiling_usd":5,"call":{"id":"c","key":"k"}})"
           "\n"
           R"({"event":"node_finished","id":"a","ok":true,"charged_usd":3,"stopped":"budget"})"
           "\n"
           R"({"event":"run_finished","ok":false,"incomplete":true,"stopped":"budget","charged_usd":2,"outputs":{"o":1},"name":"other"})"
           "\n"},
      {plan_text("wf2", "flows/wf2.yaml", R"(,"stand_in":false,"takes_file":"../out.yaml")"),
       started("2025-02-02T00:00:00Z", R"(,"name":"m")") +
           R"({"event":"budget_reserved","amount_usd":1})"
           "\n"
           R"({"event":"run_cancelled","charged_usd":0.5,"reason":"user","stopped":"x"})"
           "\n"},
  };
  std::vector<std::string> whole;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const fs::path folder = p.dir / ("runs/wf/2025-02-01-" + std::to_string(i + 1));
    make_run(folder, runs[i].first, runs[i].second);
    auto summary = summarize_run_folder(folder);
    ASSERT_TRUE(summary) << summary.error();
    // The summary is put into an entry because summary_line takes one. The path is needed too, as
    // the line begins with the folder's name.
    ScannedRun entry;
    entry.path = folder;
    entry.summary = std::move(*summary);
    whole.push_back(summary_line(entry));
  }
  const RunScan brief = scan_runs(p.project, no_catalog(), RunEvents::summary_only);
  // A finding would mean that a run is missing from the entries, which would make the comparison
  // below hard to read.
  ASSERT_TRUE(brief.findings.empty());
  std::vector<std::string> kept;
  for (const ScannedRun& e : brief.entries) kept.push_back(summary_line(e));
  // The scan lists the newest first, while whole follows the folder numbers, so the lines are
  // sorted to match. This works for numbers of one digit; a tenth run would sort before the
  // second.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, whole);
}

}  // namespace
}  // namespace zu::cli
