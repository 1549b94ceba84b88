// A run folder made the way the run driver makes one reads back as a run with its state, through the
// verbs' lookups and the runs scan.

#include <gtest/gtest.h>

#include "cli/print/run_lookups.hpp"
#include "cli/verbs/runs_scan.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/events/event_readers.hpp"
#include "runtime/events/event_values.hpp"
#include "runtime/events/invocation_id.hpp"
#include "runtime/folder/run_folder.hpp"
#include "runtime/folder/run_index.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;
using namespace zu::runtime;

// Builds a run folder step by step, writes a short and successful run into it, and reads it back
// in two ways. The folder is made and locked, checked against the plan's digest and recorded in
// the index; then the event log is opened and the plan written. Three events follow: start, one
// finished node and the end. The direct readers must then return those events and the plan, and
// scan_runs must list one dated run whose summary is drawn from both. One digest goes through the
// folder check, the log and the plan, and has to be the same in all three.
TEST(RunFolderRoundTrip, AMadeFolderReadsBackAsARunWithItsState) {
  testing::ScratchDir dir;
  core::Project project = core::default_project();
  project.root = dir.path();
  const std::string digest = core::sha256_hex("the plan");

  auto folder = make_dated_run_folder(core::project_runs_dir(project), "hero", "2025-03-14");
  ASSERT_TRUE(folder.has_value());
  auto lock = make_and_lock_run_folder(*folder, "runs/hero/2025-03-14-1");
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  ASSERT_TRUE(check_folder_plan(*folder, lock->display, digest).has_value());
  ASSERT_TRUE(check_folder_stand_in(*folder, lock->display, false).has_value());
  ASSERT_TRUE(record_run_in_index(project.root, *folder).has_value());
  auto repaired = repair_events(events_path(*folder));
  ASSERT_TRUE(repaired.has_value());
  auto log = open_event_log(events_path(*folder), new_invocation_id(), digest);
  ASSERT_TRUE(log.has_value());
  remove_stale_temp_files(*lock);
  // The digest given here is what the plan document later returns under "plan".
  RunPlanMembers members{digest, core::JsonValue(core::JsonObject()), {{"count", core::Value(2.0)}}, {}, "", false};
  auto plan = build_run_plan(*core::parse_json(R"({"kind":"zu-graph-v1","workflow":{"id":"hero","file":"hero.yaml"}})"),
                             members);
  ASSERT_TRUE(plan.has_value());
  // A false result is the success case here: the document read back further down is the one
  // written by this call.
  ASSERT_FALSE(write_plan_if_absent(*lock, *plan));

  // The start time is taken from the log itself, so the summary's created_at can be compared
  // exactly at the end instead of with a clock reading.
  events::RunStarted started{.workflow = "hero", .name = "first", .created_at = rfc3339_text((*log)->started_at())};
  ASSERT_TRUE(append_run_event(**log, started).has_value());
  std::vector<std::pair<std::string, core::Value>> outputs = {{"n", core::Value(3.0)}};
  ASSERT_TRUE(append_run_event(**log, events::NodeFinished{"hero#1", "hero", false, encoded_value_map(outputs), {}, 4}));
  // The charge is in millionths of a dollar: 2,500,000 is the 2.5 that the summary must show.
  ASSERT_TRUE(append_run_event(**log, events::RunFinished{true, false, std::nullopt, {2'500'000}, {}, {}}));

  auto events = read_run_events(*folder, lock->display, true);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ(json_get_event(events->back()), "run_finished");
  auto document = read_plan_document(*folder, lock->display);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(json_get_workflow_id(*document), "hero");
  EXPECT_EQ(json_get_str(*document, "plan"), digest);

  // The lock and the log are still in scope, so the scan reads the folder while its writer has it
  // open. The state must come out as succeeded from the recorded end of the run all the same.
  RunScan scan = scan_runs(project);
  EXPECT_TRUE(scan.findings.empty());
  ASSERT_EQ(scan.entries.size(), 1u);
  const ScannedRun& entry = scan.entries[0];
  EXPECT_EQ(entry.kind, ScanKind::run);
  EXPECT_EQ(entry.place, RunPlaceKind::dated);
  EXPECT_EQ(entry.workflow, "hero");
  EXPECT_EQ(entry.path, *folder);
  ASSERT_TRUE(entry.summary.has_value());
  EXPECT_EQ(entry.summary->state, "succeeded");
  EXPECT_EQ(entry.summary->name, "first");
  EXPECT_EQ(entry.summary->created_at, rfc3339_text((*log)->started_at()));
  // Compared as JSON values, so the summary has to hold the number 2.5 and not a text.
  EXPECT_EQ(entry.summary->charged_usd, core::parse_json("2.5").value());
  EXPECT_EQ(entry.summary->workflow_file, "hero.yaml");
}

}  // namespace
}  // namespace zu::cli
