// The questions runs removal and cache prune ask of a scan: matching folders, the runs that hold the
// picks of takes files, digests named by a run's files, the prune's refusals, and reachability.

#include <gtest/gtest.h>

#include "cli/verbs/removal_checks.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::ScratchDir;

// Builds scan entries by hand and asks the removal checks about them: which entry has a path,
// which runs hold a pick, and which picks block a removal. The entries come from `run`, whose
// single finished event names the digest of a produced file. By default that digest is this one,
// the same that the takes file in the test names as its result, and this match makes a run a
// holder. The later tests read digests out of run files and walk links between texts, without scan
// entries.
const std::string kPicked(64, 'd');

// The event is put together as text around `produced`, so that value must need no JSON escaping. A
// caller that passes another digest gets a run that finished the same node but did not produce the
// picked file.
ScannedRun run(const std::string& path, std::string created_at, std::optional<std::string> takes_file,
               bool stand_in = false, const std::string& produced = kPicked) {
  RunSummary summary;
  summary.workflow_id = "wf";
  summary.created_at = std::move(created_at);
  summary.takes_file = std::move(takes_file);
  summary.stand_in = stand_in;
  summary.events.push_back(*core::parse_json(R"({"event":"node_finished","id":"hero#2","path":"hero",)"
                                             R"("outputs":{"image":{"file":{"digest":")" + produced + R"("}}}})"));
  return {ScanKind::run, std::move(summary), path, std::nullopt, std::nullopt, RunPlaceKind::dated};
}

TEST(RemovalChecks, ListHasPathMatchesComponentByComponent) {
  std::vector<ScannedRun> entries = {run("/p/runs/a", "t", std::nullopt), run("/p/runs/b", "t", std::nullopt)};
  // The result is an optional index. A trailing or doubled slash does not hinder a match, and
  // index 0 is a hit like any other, so callers must test for a value and not for a nonzero
  // number.
  EXPECT_EQ(list_has_path(entries, "/p/runs/b/"), 1u);
  EXPECT_EQ(list_has_path(entries, "/p/runs//a"), 0u);
  EXPECT_EQ(list_has_path(entries, "/p/runs/c"), std::nullopt);
}

TEST(RemovalChecks, PicksAreHeldByTheRunsThatProducedTheirFiles) {
  ScratchDir dir;
  // The pick for hero names a digest, while the one for other names none and so ends up with no
  // holder.
  put_file(dir / "flows/wf.takes.yaml", "hero:\n  take: 2\n  result: " + kPicked + "\nother:\n  take: 1\n");
  put_file(dir / "bad.takes.yaml", "- not a takes file\n");
  std::vector<ScannedRun> entries = {
      run("/r/0", "2025-01-02T00:00:00.000Z", "flows/wf.takes.yaml"),
      run("/r/1", "2025-01-01T00:00:00.000Z", "flows/wf.takes.yaml"),
      run("/r/2", "2025-01-03T00:00:00.000Z", "flows/wf.takes.yaml", true),
      run("/r/3", "2025-01-03T00:00:00.000Z", "missing.takes.yaml"),
      run("/r/4", "2025-01-03T00:00:00.000Z", "bad.takes.yaml"),
      run("/r/5", "2025-01-03T00:00:00.000Z", "flows/wf.takes.yaml", false, std::string(64, 'e')),
      run("/r/6", "2025-01-03T00:00:00.000Z", std::nullopt),
      run("/r/7", "2025-01-03T00:00:00.000Z", "bad.takes.yaml"),
      {ScanKind::claimed, std::nullopt, "/r/8", std::nullopt, std::nullopt, RunPlaceKind::dated},
  };
  HeldPicks held = runs_held_by_picks(entries, dir.path());
  const std::pair<std::string, std::string> hero{"flows/wf.takes.yaml", "hero"};
  EXPECT_EQ(held.holders, (PickHolders{{hero, {0, 1}}}));
  EXPECT_EQ(held.unreadable, (UnreadableTakes{{4, "bad.takes.yaml"}, {7, "bad.takes.yaml"}}));

  const std::vector<std::pair<std::string, std::string>> unreadable_pair = {{"bad.takes.yaml", ""}};
  struct Case {
    std::set<std::size_t> selected;
    PickBlocks blocks;
  };
  // Selecting 0 and 1 would remove every holder of hero, so the newer one, 0 from January 2, is
  // blocked and 1 may go. Selecting only 0 leaves 1 as a holder, so hero blocks nothing. The runs
  // with unreadable takes are blocked whatever is selected, even when the selection is empty.
  const std::vector<Case> cases = {
      {{0, 1}, {{0, {hero}}, {4, unreadable_pair}, {7, unreadable_pair}}},
      {{0}, {{4, unreadable_pair}, {7, unreadable_pair}}},
      {{}, {{4, unreadable_pair}, {7, unreadable_pair}}},
      {{0, 1, 4}, {{0, {hero}}, {4, unreadable_pair}, {7, unreadable_pair}}},
  };
  for (const Case& c : cases) EXPECT_EQ(picks_blocking_removal(held.holders, held.unreadable, c.selected, entries), c.blocks);

  // Equal times: the later holder in the list is kept.
  entries[1].summary->created_at = entries[0].summary->created_at;
  EXPECT_EQ(picks_blocking_removal(held.holders, {}, {0, 1}, entries), (PickBlocks{{1, {hero}}}));
}

TEST(RemovalChecks, CollectRunDigestsAndTheRefusals) {
  ScratchDir dir;
  const std::string d1(64, '1'), d2(64, '2');
  // The first line has a bare digest after its JSON object, so it is no JSON document as a whole.
  // Finding d2 there shows that digests are searched for in the text and not taken from parsed
  // members.
  put_file(dir / "runs/a/events.jsonl", R"({"file":{"digest":")" + d1 + R"("}} )" + d2 + "\n" + d1 + "\n");
  // A folder takes the place of the events file, which exists but cannot be read as one.
  fs::create_directories(dir / "runs/b/events.jsonl");
  // The byte 0xff never occurs in UTF-8. The digest is a separate string because a hex escape
  // would otherwise swallow the digits after it.
  put_file(dir / "runs/c/plan.json", "\xff" + d2);
  std::set<std::string> digests;
  EXPECT_EQ(collect_run_digests(dir / "runs/a", "events.jsonl", digests, dir.path()), std::nullopt);
  // A missing file is no refusal and adds no digests. Only a file that is there but unreadable
  // stops the prune.
  EXPECT_EQ(collect_run_digests(dir / "runs/a", "plan.json", digests, dir.path()), std::nullopt);
  EXPECT_EQ(digests, (std::set<std::string>{d1, d2}));
  EXPECT_EQ(collect_run_digests(dir / "runs/b", "events.jsonl", digests, dir.path()),
            (PruneRefusal{"unreadable_run", "runs/b: events.jsonl: not a regular file"}));
  EXPECT_EQ(collect_run_digests(dir / "runs/c", "plan.json", digests, dir.path()),
            (PruneRefusal{"unreadable_run", "runs/c: plan.json: it is not UTF-8 text"}));
  EXPECT_EQ(unreadable_store_finding(dir / ".zu/cache/results/ab/x.json", std::make_error_code(std::errc::io_error),
                                     dir.path()),
            (PruneRefusal{"unreadable_store", ".zu/cache/results/ab/x.json: Input/output error (os error 5)"}));
}

TEST(RemovalChecks, WalkPathLinksVisitsEachTextOnceThroughCycles) {
  // The links a to b and b to a form a cycle, which ends only because visited texts are not
  // followed again. The start z has no entry in the links and still counts as visited.
  PathLinks links = {{"a", {"b"}}, {"b", {"a", "c"}}, {"c", {}}};
  std::vector<std::string> stack = {"a", "z"};
  std::set<std::string> visited;
  // The stack is the work list of the walk: it holds the starting texts on entry and is used up by
  // the call.
  walk_path_links(links, stack, visited);
  EXPECT_EQ(visited, (std::set<std::string>{"a", "b", "c", "z"}));
  EXPECT_TRUE(stack.empty());
}

}  // namespace
}  // namespace zu::cli
