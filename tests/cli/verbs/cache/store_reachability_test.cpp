// What a prune keeps of a store, on real store folders: references found in any text, results and
// call records followed transitively, files with another hard link, long jobs, stray entries, and the
// refusals for what cannot be read; then the removal itself.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cli/verbs/cache/cache_prune.hpp"
#include "cli/verbs/cache/store_reachability.hpp"
#include "core/json/json.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::ScratchDir;

// Builds small stores in a scratch folder, computes a prune and compares what is kept with what is
// listed for removal. d turns a number into a repeatable 64-digit key, and Store writes records
// under shard folders named by a key's first two digits. Runs collect in its scan, which compute
// passes on, so a run has to be added before compute is called. Computing only makes lists;
// apply_store_prune does the removing. The closing test needs no store and checks which event
// sequences count as an interrupted run.
std::string d(int n) { return core::sha256_hex(std::to_string(n)); }

// dir must stay the first member: root is built from it, and members are initialised in the order
// they are declared.
struct Store {
  ScratchDir dir;
  fs::path root = dir / "cache";
  RunScan scan;

  fs::path result(const std::string& id, const std::string& text) {
    fs::path p = root / "results" / id.substr(0, 2) / (id + ".json");
    put_file(p, text);
    return p;
  }
  fs::path call(const std::string& key, const std::string& text) {
    fs::path p = root / "calls" / key.substr(0, 2) / (key + ".json");
    put_file(p, text);
    return p;
  }
  fs::path file(const std::string& digest, std::string_view bytes = "bytes") {
    fs::path p = root / "files" / digest.substr(0, 2) / digest;
    put_file(p, bytes);
    return p;
  }
  // A readable run whose events name the texts given.
  void run(const std::string& events, bool stand_in = false) {
    // The number of entries so far names the folder, so a second run in one test does not
    // overwrite the first.
    const fs::path folder = dir / ("runs/r" + std::to_string(scan.entries.size()));
    put_file(folder / "plan.json", "{}");
    put_file(folder / "events.jsonl", events);
    ScannedRun entry;
    entry.path = folder;
    entry.summary = RunSummary{};
    entry.summary->stand_in = stand_in;
    scan.entries.push_back(std::move(entry));
  }
  StorePrune compute(bool stand_in = false) {
    auto prune = compute_store_prune("main", root, stand_in, scan, dir.path());
    // An ASSERT would not compile in a function that returns a value. A refusal is therefore
    // recorded here, and the caller goes on with an empty prune.
    EXPECT_TRUE(prune.has_value()) << (prune ? "" : prune.error().message);
    return prune ? *prune : StorePrune{};
  }
};

// Cuts each path to the first eight digits of its key. Taking the stem drops .json, so results and
// calls compare in the same way as files, which have no extension.
std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) out.push_back(fs::path(p).stem().string().substr(0, 8));
  return out;
}

TEST(StoreReachability, ReferencesAreExactLowerCaseHexRunsInAnyText) {
  Store s;
  s.file(d(1));
  s.file(d(2));
  s.file(d(3));
  s.file(d(4));
  s.run("{\"path\":\"x/" + d(1) + ".png\"}\n" +       // inside a path
        "url https://h/" + d(2) + "?q\n" +             // inside a URL
        "A" + d(3) + "f\n" +                           // part of a longer hex run: no reference
        std::string(d(4)).replace(0, 1, "A") + "\n");  // upper case: no reference
  const StorePrune p = s.compute();
  EXPECT_EQ(p.files.kept, 2u);
  std::vector<std::string> unnamed = {d(3).substr(0, 8), d(4).substr(0, 8)};
  std::sort(unnamed.begin(), unnamed.end());  // removals go in key order
  EXPECT_EQ(names(p.files.remove), unnamed);
  // Both files to be removed hold the default text "bytes", five bytes each.
  EXPECT_EQ(p.freed_bytes, 10u);
}

TEST(StoreReachability, ResultsAndCallRecordsAreFollowedTransitively) {
  Store s;
  // The run names d(1), which names d(2), which names the file d(10). Looking only at the run's
  // own text would lose the last two.
  s.result(d(1), "{\"needs\":\"" + d(2) + "\"}");
  s.result(d(2), "{\"file\":\"" + d(10) + "\"}");
  s.result(d(3), "{\"call\":\"" + d(20) + "\"}");  // named by nothing: removed, and its call with it
  s.call(d(20), R"({"cost_usd":0.25})");
  // A call the run's events name, whose step failed after paying: its answer's files stay with it.
  s.call(d(21), "{\"outputs\":[\"" + d(11) + "\"],\"cost_usd\":1}");
  s.file(d(10));
  s.file(d(11));
  s.file(d(12));
  s.run("{\"result\":\"" + d(1) + "\"}\n{\"call\":\"" + d(21) + "\"}\n");
  const StorePrune p = s.compute();
  EXPECT_EQ(p.results.kept, 2u);
  EXPECT_EQ(names(p.results.remove), std::vector<std::string>{d(3).substr(0, 8)});
  EXPECT_EQ(p.calls.kept, 1u);
  EXPECT_EQ(names(p.calls.remove), std::vector<std::string>{d(20).substr(0, 8)});
  EXPECT_EQ(p.files.kept, 2u) << "the kept call's file stays";
  EXPECT_EQ(names(p.files.remove), std::vector<std::string>{d(12).substr(0, 8)});
  // Only the removed call d(20) counts: 0.25 dollars are 250,000 micros. The dollar paid for the
  // kept call d(21) is left out.
  EXPECT_EQ(p.paid_usd.micros, 250'000);
  // Both sides pass through compact_json, so the layout of the expected text does not matter.
  // freed_bytes is copied from p, so this comparison does not check its value.
  EXPECT_EQ(core::compact_json(store_prune_to_json(p)),
            core::compact_json(*core::parse_json(
                R"({"store":"main","results":{"kept":2,"removed":1},"calls":{"kept":1,"removed":1},)"
                R"("files":{"kept":2,"removed":1},"freed_bytes":)" +
                std::to_string(p.freed_bytes) + R"(,"paid_usd":0.25})")));
}

// No run names anything here. The second link alone keeps d(10), and from there references are
// followed backwards: d(1) and the call d(3) name it and stay. What d(1) names stays in turn, d(2)
// and through it d(11), so only d(4) goes.
TEST(StoreReachability, AHardLinkedFileKeepsEveryRecordThatNamesIt) {
  Store s;
  const fs::path linked = s.file(d(10));
  ASSERT_EQ(::link(linked.c_str(), (s.dir / "outside-link").c_str()), 0);
  s.result(d(1), "{\"file\":\"" + d(10) + "\",\"more\":\"" + d(2) + "\"}");
  s.result(d(2), "{\"file\":\"" + d(11) + "\"}");
  s.call(d(3), "{\"answer\":\"" + d(10) + "\"}");
  s.file(d(11));
  s.result(d(4), "{}");
  const StorePrune p = s.compute();
  EXPECT_EQ(p.results.kept, 2u);
  EXPECT_EQ(names(p.results.remove), std::vector<std::string>{d(4).substr(0, 8)});
  EXPECT_EQ(p.calls.kept, 1u);
  EXPECT_EQ(p.files.kept, 2u);
}

TEST(StoreReachability, JobsKeepTheirCallsAndWhatTheyName) {
  Store s;
  s.call(d(1), "{\"file\":\"" + d(10) + "\"}");
  s.file(d(10));
  // The job has the same key as the call d(1), and that keeps the call and, through its text,
  // d(10). The job's own text keeps d(11). No run is needed for either.
  put_file(s.root / "jobs" / (d(1) + ".json"), "{\"kind\":\"zu-job-record-v1\",\"request\":\"" + d(11) + "\"}");
  s.file(d(11));
  const StorePrune p = s.compute();
  EXPECT_EQ(p.calls.kept, 1u);
  EXPECT_EQ(p.files.kept, 2u);
  EXPECT_TRUE(p.files.remove.empty());

  // A folder among the jobs refuses the whole store, where a stray entry under results or files is
  // merely passed over. The message shows the path relative to the folder given as the last
  // argument.
  fs::create_directories(s.root / "jobs/sub");
  auto refused = compute_store_prune("main", s.root, false, s.scan, s.dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, "unreadable_store");
  EXPECT_EQ(refused.error().message, "cache/jobs/sub: not a regular file");
}

TEST(StoreReachability, StrayEntriesAreNeitherCountedNorRemoved) {
  Store s;
  put_file(s.root / "results/ab/notes.txt", "x");
  // The file name is a valid key, but a shard folder has two characters, so nothing under abc is
  // looked at as a result.
  put_file(s.root / "results/abc" / (d(1) + ".json"), "{}");
  put_file(s.root / "files/zz" / d(2), "x");  // not its shard
  s.file(d(3));
  // The name and the shard both fit here, so only the kind of the entry rules it out.
  fs::create_directories(s.root / "files/ff" / std::string(64, 'f'));  // a folder, not a file
  const StorePrune p = s.compute();
  EXPECT_EQ(p.results.kept + p.results.remove.size(), 0u);
  EXPECT_EQ(names(p.files.remove), std::vector<std::string>{d(3).substr(0, 8)});
}

TEST(StoreReachability, StandInRunsNameOnlyTheStandInStore) {
  Store s;
  s.file(d(1));
  s.run("\"" + d(1) + "\"", /*stand_in=*/true);
  EXPECT_EQ(s.compute(false).files.remove.size(), 1u);
  EXPECT_EQ(s.compute(true).files.kept, 1u);
}

TEST(StoreReachability, UnreadableRecordsRefuseTheStore) {
  Store s;
  // Nothing names this record, so it would otherwise be removed. It still refuses the whole store,
  // since the keys it may name cannot be found.
  s.result(d(1), "\xff\xfe");
  auto refused = compute_store_prune("main", s.root, false, s.scan, s.dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, "unreadable_store");
  EXPECT_EQ(refused.error().message, "cache/results/" + d(1).substr(0, 2) + "/" + d(1) + ".json: it is not UTF-8 text");
}

TEST(StoreReachability, ApplyingRemovesTheListsAndToleratesWhatIsGone) {
  Store s;
  s.result(d(1), "{}");
  s.call(d(2), "{}");
  const fs::path gone = s.file(d(3));
  const fs::path kept = s.file(d(4));
  s.run("\"" + d(4) + "\"");
  const StorePrune p = s.compute();
  fs::remove(gone);  // another process was first
  // The list comes back empty although d(3) had already gone, so an entry that is missing is not
  // reported.
  EXPECT_EQ(apply_store_prune(p), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(s.root / "results" / d(1).substr(0, 2) / (d(1) + ".json")));
  EXPECT_FALSE(fs::exists(s.root / "calls" / d(2).substr(0, 2) / (d(2) + ".json")));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::is_directory(s.root / "results" / d(1).substr(0, 2))) << "shard folders stay";
}

TEST(CachePrune, InterruptedLegacyRunsAreThoseThatReservedWithoutNamingTheCall) {
  auto ev = [](const char* text) { return *core::parse_json(text); };
  const auto started = ev(R"({"event":"run_started"})");
  const auto unnamed = ev(R"({"event":"budget_reserved"})");
  const auto named = ev(R"({"event":"budget_reserved","call":"k"})");
  const auto ok = ev(R"({"event":"run_finished","ok":true})");
  const auto failed = ev(R"({"event":"run_finished","ok":false})");
  const auto cancelled = ev(R"({"event":"run_cancelled"})");
  // A reservation without a call marks the run until that start ends, whether by failure or by
  // cancelling. Once a second run_started follows, a failure no longer clears the mark and only a
  // successful finish does. The order of events therefore matters, not just which of them occur.
  const std::vector<std::pair<std::vector<core::JsonValue>, bool>> cases = {
      {{}, false},
      {{started, named}, false},
      {{started, unnamed}, true},
      {{started, unnamed, failed}, false},
      {{started, unnamed, cancelled}, false},
      {{started, unnamed, started}, true},
      {{started, unnamed, started, failed}, true},
      {{started, unnamed, started, ok}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(legacy_interrupted(cases[i].first), cases[i].second) << i;
}

}  // namespace
}  // namespace zu::cli
