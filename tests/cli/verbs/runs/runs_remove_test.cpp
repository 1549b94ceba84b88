// Taking run folders away on real folders: the index and catalog bookkeeping, a real flock(1) holder of
// run.lock, folders swapped for links between the scan and the removal, outside runs that stay findable,
// and the dates and sizes the verb prints.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cli/verbs/runs/runs_remove.hpp"
#include "core/json/json.hpp"
#include "flock_holder.hpp"
#include "recording_catalog.hpp"
#include "runtime/folder/run_index.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::ScratchDir;

// Removes runs from real scratch folders and checks the reported outcome together with what is
// left on disk, in the run index and in the catalog. In Fixture, run writes a folder, scan lists
// the project, target_of picks the entry by its path, and remove does the scan, the choice and the
// removal in one call. Tests in which the folder changes after it was chosen call these steps
// themselves and hold on to the older scan. LocalZone sets TZ for one scope and restores it at the
// end, so that local dates do not depend on the machine.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // The old value is copied before setenv can invalidate the pointer. If TZ was not set, old_
    // stays empty and the destructor unsets the variable again.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(RunsRemove, BeforeDatesAreTheFirstLocalInstantOfTheDay) {
  LocalZone zone("America/Sao_Paulo");
  struct Case {
    const char* text;
    std::optional<std::time_t> instant;
  };
  // Dates must exist and be written with all their digits and no spaces around them. mktime would
  // roll 2026-02-30 over to 2 March, so a parser that relied on it alone would accept that text.
  const std::vector<Case> cases = {
      {"2026-03-10", 1773111600},  // midnight at UTC-3
      {"2018-11-04", 1541300400},  // the clocks went from 00:00 to 01:00: 01:00 local is 03:00 UTC
      {"2024-02-29", 1709175600},
      {"2026-02-30", std::nullopt},
      {"2026-2-3", std::nullopt},
      {"2026-02-03 ", std::nullopt},
      {" 2026-02-03", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_before_date(c.text), c.instant) << c.text;
}

TEST(RunsRemove, SizesInPowersOfAThousand) {
  // Units step at 1000, not 1024. 999'949 is 999.949 kB, which rounds down to 999.9, and 2.5
  // quadrillion bytes stay in TB as 2500.0 instead of moving to a larger unit.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},           {999, "999 B"},          {1000, "1.0 kB"},          {1'500'000, "1.5 MB"},
      {999'949, "999.9 kB"}, {2'000'000'000, "2.0 GB"}, {2'500'000'000'000'000, "2500.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

struct Fixture {
  ScratchDir dir;
  // Members are initialised in the order they are declared, and this initialiser reads dir, so dir
  // must stay above it.
  core::Project project = [this] {
    core::Project p = core::default_project();
    p.root = dir.path();
    return p;
  }();
  RecordingCatalog catalog;

  // Writes a plan, a log with just a start record, and one file of seven bytes. There is no
  // run.lock, so tests that need one add it.
  fs::path run(const std::string& relative, const std::string& created = "2026-01-02T00:00:00.000Z") {
    const fs::path folder = dir / relative;
    put_file(folder / "plan.json", R"({"kind":"zu-graph-v1","workflow":{"id":"wf","file":"flows/wf.yaml"}})");
    put_file(folder / "events.jsonl", R"({"event":"run_started","created_at":")" + created + "\"}\n");
    put_file(folder / "files/out.png", "picture");
    return folder;
  }
  RunScan scan() const { return scan_runs(project, catalog); }
  // A target holds the entry's position in this scan, so it has to be used together with the same
  // scan. The path must equal the scanned one. If it is not found, the test is marked as failed
  // but goes on with an empty target.
  RemovalTarget target_of(const RunScan& scan, const fs::path& folder) const {
    for (std::size_t i = 0; i < scan.entries.size(); ++i)
      if (scan.entries[i].path == folder) return {i, folder, folder.string()};
    ADD_FAILURE() << "not scanned: " << folder;
    return {};
  }
  // Scans afresh on each call, so the removal starts from the folder's present state. A test of an
  // outdated choice therefore cannot use it.
  RemovalResult remove(const fs::path& folder) {
    const RunScan s = scan();
    return remove_target(target_of(s, folder), s, project, catalog);
  }
  // A function that returns a value cannot use ASSERT. A failed read is recorded as a failure
  // first, so the empty list returned then cannot make a check for an empty index pass unnoticed.
  std::vector<fs::path> indexed() const {
    auto listed = runtime::list_run_index(project.root);
    EXPECT_TRUE(listed.has_value());
    return listed ? *listed : std::vector<fs::path>{};
  }
};

// The code and message are added when present, so comparing with plain "removed" also shows that
// neither was set.
std::string brief(const RemovalResult& r) {
  std::string s = r.outcome;
  if (r.code) s += " " + *r.code;
  if (r.message) s += ": " + *r.message;
  return s;
}

TEST(RunsRemove, ARunGoesWithItsIndexAndCatalogEntries) {
  Fixture f;
  const fs::path run = f.run("runs/wf/2026-01-02-1");
  ASSERT_TRUE(runtime::record_run_in_index(f.project.root, run).has_value());
  f.catalog.identities[run] = "identity-1";
  // The 7 is the length of "picture", the content of files/out.png.
  const std::uint64_t bytes = fs::file_size(run / "plan.json") + fs::file_size(run / "events.jsonl") + 7;
  const RemovalResult result = f.remove(run);
  EXPECT_EQ(brief(result), "removed");
  EXPECT_EQ(result.freed, bytes);
  EXPECT_EQ(result.cache, 0u);
  EXPECT_FALSE(fs::exists(run));
  EXPECT_EQ(testing::names_under(f.dir / "runs/wf"), std::vector<std::string>{});
  EXPECT_TRUE(f.indexed().empty());
  // The catalog is told twice: first of the run's own path with the identity it had, then of the
  // .removing- name used for staging, which has no identity.
  ASSERT_EQ(f.catalog.removals.size(), 2u);
  EXPECT_EQ(f.catalog.removals[0], (RecordingCatalog::Removal{run, "identity-1"}));
  EXPECT_EQ(f.catalog.removals[1].identity, std::nullopt);
  EXPECT_TRUE(f.catalog.removals[1].folder.filename().string().starts_with(".removing-"));
}

TEST(RunsRemove, ARunningInvocationKeepsEverything) {
  Fixture f;
  const fs::path run = f.run("runs/wf/2026-01-02-1");
  ASSERT_TRUE(runtime::record_run_in_index(f.project.root, run).has_value());
  put_file(run / "run.lock", "");
  testing::FlockHolder holder(run / "run.lock");
  const RunScan scan = f.scan();
  // classify_removal gets neither project nor catalog and must still give the same refusal as the
  // removal itself. The checks after it show that the files, the index entry and the catalog are
  // untouched.
  EXPECT_EQ(brief(classify_removal(f.target_of(scan, run), scan)), "refused active: an invocation is running it");
  EXPECT_EQ(brief(f.remove(run)), "refused active: an invocation is running it");
  EXPECT_EQ(testing::slurp(run / "files/out.png"), "picture");
  EXPECT_EQ(f.indexed().size(), 1u);
  EXPECT_TRUE(f.catalog.removals.empty());
}

TEST(RunsRemove, AFolderSwappedForALinkAfterTheScanIsNeverEntered) {
  for (const std::string name : {"2026-01-02-1", ".removing-00000000000000ff"}) {
    Fixture f;
    // The second name is that of a folder already staged for removal. It gets a single file and no
    // plan, as run would make it an ordinary run.
    const fs::path run = name.starts_with(".") ? f.dir / "runs/wf" / name : f.run("runs/wf/" + name);
    if (name.starts_with(".")) put_file(run / "notes", "staged");
    put_file(f.dir / "outside/precious.txt", "keep me");
    const RunScan scan = f.scan();
    const RemovalTarget target = f.target_of(scan, run);
    // The original moves aside and a link takes over its path. A removal that trusted the path
    // would follow the link and delete outside/precious.txt.
    fs::rename(run, f.dir / "moved");
    fs::create_directory_symlink(f.dir / "outside", run);
    EXPECT_EQ(brief(remove_target(target, scan, f.project, f.catalog)),
              "refused changed: it changed since it was selected; list the runs again")
        << name;
    EXPECT_EQ(testing::names_under(f.dir / "outside"), std::vector<std::string>{"precious.txt"}) << name;
    EXPECT_TRUE(fs::is_symlink(run));
  }
}

TEST(RunsRemove, ALinkedRunLockIsNeverCreatedAtItsTarget) {
  Fixture f;
  const fs::path run = f.run("runs/wf/2026-01-02-1");
  const RunScan scan = f.scan();
  fs::create_symlink(f.dir / "outside/made.lock", run / "run.lock");
  // The link's target folder is made on purpose. Without it a lock file could not be created
  // through the link at all, and the check below would pass whatever the removal did.
  fs::create_directories(f.dir / "outside");
  const RemovalResult result = remove_target(f.target_of(scan, run), scan, f.project, f.catalog);
  EXPECT_EQ(result.outcome, "refused");
  EXPECT_EQ(result.code, "not_removable");
  EXPECT_TRUE(result.message->starts_with("run.lock: ")) << brief(result);
  EXPECT_FALSE(fs::exists(f.dir / "outside/made.lock"));
  EXPECT_TRUE(fs::exists(run / "plan.json"));
}

TEST(RunsRemove, AReplacedRunIsRefusedAsChanged) {
  Fixture f;
  const fs::path run = f.run("runs/wf/2026-01-02-1");
  const RunScan scan = f.scan();
  // The path and plan.json stay the same and just the start time differs, which is enough to make
  // it a different run from the scanned one.
  put_file(run / "events.jsonl", R"({"event":"run_started","created_at":"2026-05-05T00:00:00.000Z"})" "\n");
  EXPECT_EQ(brief(remove_target(f.target_of(scan, run), scan, f.project, f.catalog)),
            "refused changed: it changed since it was selected; list the runs again");
  EXPECT_TRUE(fs::exists(run / "files/out.png"));
}

TEST(RunsRemove, ForeignFilesKeepTheRun) {
  Fixture f;
  const fs::path run = f.run("runs/wf/2026-01-02-1");
  put_file(run / "notes.txt", "mine");
  // A file of the same name inside outputs does not hold the run back, as the second removal shows
  // once the top-level one is gone.
  put_file(run / "outputs/notes.txt", "fine");
  EXPECT_EQ(brief(f.remove(run)), "refused not_removable: it holds notes.txt, which ZU did not write; move it out first");
  fs::remove(run / "notes.txt");
  EXPECT_EQ(brief(f.remove(run)), "removed");
}

TEST(RunsRemove, AnOutsideRunStaysIndexedWhileItHasAFolder) {
  Fixture f;
  const fs::path run = f.run("elsewhere/run");
  // The folder lies outside runs, so the scan finds it through this index entry and not by
  // walking.
  ASSERT_TRUE(runtime::record_run_in_index(f.project.root, run).has_value());
  EXPECT_EQ(brief(f.remove(run)), "removed");
  EXPECT_TRUE(f.indexed().empty()) << "neither the folder's entry nor its staged name's is left";
  EXPECT_EQ(testing::names_under(f.dir / "elsewhere"), std::vector<std::string>{});
}

TEST(RunsRemove, AStagedFolderWithARunInsideIsKept) {
  Fixture f;
  const fs::path staged = f.dir / "elsewhere/.removing-0123456789abcdef";
  put_file(staged / "files/left", "x");
  // The plan is just {}, so the presence of plan.json in an inner folder is enough to keep the
  // staged folder, whether or not it describes a run.
  put_file(staged / "inner/plan.json", "{}");
  ASSERT_TRUE(runtime::record_run_in_index(f.project.root, staged).has_value());
  EXPECT_EQ(brief(f.remove(staged)), "refused changed: a run started inside it; list the runs again");
  EXPECT_EQ(f.indexed(), std::vector<fs::path>{staged});
  EXPECT_TRUE(fs::exists(staged / "files/left"));
  EXPECT_TRUE(f.catalog.removals.empty());
}

TEST(RunsRemove, AStagedFolderLeftBehindIsFinishedByTheNextRemoval) {
  Fixture f;
  const fs::path staged = f.dir / "elsewhere/.removing-0123456789abcdef";
  put_file(staged / "files/left", "x");
  // A lock file that nobody holds does not stop the removal from being finished.
  put_file(staged / "run.lock", "");
  ASSERT_TRUE(runtime::record_run_in_index(f.project.root, staged).has_value());
  EXPECT_EQ(brief(f.remove(staged)), "removed");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(f.indexed().empty());
}

TEST(RunsRemove, ForgettingDropsTheIndexEntryAndTheCatalogEntries) {
  Fixture f;
  const fs::path run = f.run("elsewhere/run");
  ASSERT_TRUE(runtime::record_run_in_index(f.project.root, run).has_value());
  // The folder goes but its index entry stays, so the scan still lists the run and the outcome is
  // "forgotten" instead of "removed".
  fs::remove_all(run);
  EXPECT_EQ(brief(f.remove(run)), "forgotten");
  EXPECT_TRUE(f.indexed().empty());
  // There is one removal here and not two, because no folder was left to give a staged name. The
  // identity is absent as the test gave the catalog none.
  EXPECT_EQ(f.catalog.removals, (std::vector<RecordingCatalog::Removal>{{run, std::nullopt}}));
}

}  // namespace
}  // namespace zu::cli
