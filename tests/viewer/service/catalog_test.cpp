// Run folder checks and identities, catalog entry files (ids, never-replacing writes raced by real
// processes, reading back), the service's listing and lookup, and the command line's listing and removal.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <fmt/format.h>

#include "project_fixture.hpp"
#include "viewer/service/catalog.hpp"
#include "viewer/service/run_folder_check.hpp"

namespace zu::viewer {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;
using testing::fixture_plan;
using testing::ProjectFolder;
using testing::started_event;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string catalog_read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes every name in the folder, whatever its form, so a leftover temporary file would upset the
// counts made with it. Sorted because directory order is unspecified. Throws if the entries folder
// does not exist yet.
std::vector<std::string> entry_files(const LocalProject& project) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(project.service_dir / "entries")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(VerifyRunFolder, IdentityIgnoresNameTimeAndLayoutOnly) {
  ProjectFolder project;
  JsonValue plan = fixture_plan();
  fs::path folder = project.add_run("a", started_event(plan));
  auto first = verify_run_folder(folder);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->created_at, "2026-03-01T09:30:05.000Z");
  EXPECT_EQ(first->name, "first");
  EXPECT_EQ(first->title, plan_title(plan));

  // Another name and time, and the plan written with indentation: the same run.
  ProjectFolder::write(folder / "plan.json", core::pretty_json(plan));
  std::string line;
  core::write_canonical(line, started_event(plan, "2020-01-01T00:00:00Z", "renamed"));
  ProjectFolder::write(folder / "events.jsonl", line + "\n");
  auto renamed = verify_run_folder(folder);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->identity, first->identity);

  JsonValue other = started_event(plan);
  // A single further member in the first event is enough for another identity; only the name and
  // the time are left out of it, not whatever else the event may hold.
  other.as_object().emplace("invocation_extra", "x");
  line.clear();
  core::write_canonical(line, other);
  ProjectFolder::write(folder / "events.jsonl", line + "\n");
  auto changed = verify_run_folder(folder);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->identity, first->identity);
}

TEST(VerifyRunFolder, StartTimeFallsBackToThePlanFileTime) {
  ProjectFolder project;
  // An empty time and an empty name leave the event with nothing to offer, so the name is none and
  // the time has to come from elsewhere.
  fs::path folder = project.add_run("a", started_event(fixture_plan(), "", ""));
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  // Moves plan.json well into the past, since its last write time is what the check falls back on.
  fs::last_write_time(folder / "plan.json", when);
  auto check = verify_run_folder(folder);
  ASSERT_TRUE(check) << check.error().text();
  EXPECT_FALSE(check->name);
  EXPECT_TRUE(check->created_at.ends_with("Z"));
  EXPECT_NE(check->created_at.substr(0, 4), "2026");
}

TEST(VerifyRunFolder, RefusalsInWords) {
  JsonValue plan = fixture_plan();
  std::string good_plan = core::compact_json(plan);
  std::string started;
  core::write_canonical(started, started_event(plan));
  // Keeps the started event's members and changes only the kind of event, so the refusal can only
  // be about the kind.
  JsonValue finished = started_event(plan);
  finished.as_object()["event"] = "run_finished";
  std::string finished_line;
  core::write_canonical(finished_line, finished);
  // Well formed, but its plan digest does not match the plan.json beside it.
  JsonValue foreign = started_event(plan);
  foreign.as_object()["plan"] = std::string(64, '0');
  std::string foreign_line;
  core::write_canonical(foreign_line, foreign);
  struct Case {
    std::string plan, events, message;
  };
  // Each case spoils one file and leaves the other good. The events text without a newline is a
  // complete event all the same, yet counts as no initial event, because a line is taken only once
  // it is ended. The last plan is one byte over kRecordLimit and is refused for its size, although
  // blanks alone would not parse either.
  const std::vector<Case> cases = {
      {"{", started + "\n", std::string(kPlanUnreadable)},
      {good_plan + " {}", started + "\n", std::string(kPlanUnreadable)},
      {good_plan, "", std::string(kNoInitialEvent)},
      {good_plan, started, std::string(kNoInitialEvent)},
      {good_plan, "{nope\n", std::string(kInitialEventUnreadable)},
      {good_plan, finished_line + "\n", std::string(kNoRunStarted)},
      {good_plan, foreign_line + "\n", std::string(kOtherPlan)},
      {std::string(kRecordLimit + 1, ' '), started + "\n", std::string(kPlanTooLarge)},
  };
  for (const auto& c : cases) {
    // A new project for each case, so no files carry over from the case before.
    ProjectFolder project;
    fs::path folder = project.runs() / "r";
    ProjectFolder::write(folder / "plan.json", c.plan);
    ProjectFolder::write(folder / "events.jsonl", c.events);
    auto check = verify_run_folder(folder);
    ASSERT_FALSE(check) << c.message;
    EXPECT_EQ(check.error().text(), c.message);
  }
  ProjectFolder project;
  fs::path folder = project.add_run("r", started_event(plan));
  fs::create_symlink(folder, project.runs() / "link");
  // A link to a good run, a relative path and a file in place of a folder all get the same
  // refusal, before anything inside is considered.
  for (fs::path p : {project.runs() / "link", fs::path("relative/run"), project.runs() / "r" / "plan.json"}) {
    auto check = verify_run_folder(p);
    ASSERT_FALSE(check) << p;
    EXPECT_EQ(check.error().text(), kRunFolderUnavailable) << p;
  }
}

TEST(VerifyRunFolder, QuickPlaceCheckAgreesWithTheCheck) {
  ProjectFolder project;
  // Made canonical first, because the temporary folder may itself be reached through a link, and
  // then even the good path would be refused.
  fs::path run = fs::canonical(project.add_run("w/r", started_event(fixture_plan())));
  fs::create_symlink(run, project.runs() / "link");
  // A link further up the path, unlike the one above, which is the last part; both must be
  // noticed.
  fs::create_symlink(run.parent_path(), project.runs() / "parent-link");
  struct Case {
    fs::path path;
    bool placed;
  } cases[] = {
      {run, true},
      {fs::path(run.string() + "/"), false},
      {run / ".", false},
      {run / ".." / "r", false},
      {fs::canonical(project.runs()) / "link", false},
      {fs::canonical(project.runs()) / "parent-link" / "r", false},
      {run / "plan.json", false},
      {run / "missing", false},
      {fs::path("w/r"), false},
  };
  for (const Case& c : cases) {
    // The quick answer and the full check are held to the same table, so a change to one that is
    // not made in the other fails here.
    EXPECT_EQ(is_run_folder_place(c.path), c.placed) << c.path;
    EXPECT_EQ(check_run_folder_place(c.path).has_value(), c.placed) << c.path;
  }
}

TEST(PlanReferences, TitleAndWorkflowSource) {
  auto plan = [](std::string workflow) { return *core::parse_json(R"({"workflow":)" + workflow + "}"); };
  EXPECT_EQ(plan_title(plan(R"({"id":"poster"})")), "poster");
  // A title that is present is used even when empty; the id steps in only when there is none, and
  // the fixed word only when both are missing.
  EXPECT_EQ(plan_title(plan(R"({"id":"poster","title":""})")), "");
  EXPECT_EQ(plan_title(plan("{}")), "Workflow");
  struct Case {
    std::string source;
    bool kept;
  };
  // Only a relative path with forward slashes is kept. A leading slash, a drive letter, a scheme,
  // a backslash, an empty text or a control character drops the reference. The bytes c2 85 are
  // U+0085, a control character in UTF-8; the literal is split after them because the b that
  // follows would otherwise be read as a further hex digit.
  const std::vector<Case> cases = {
      {"workflows/poster.yaml", true}, {"/abs/poster.yaml", false}, {"C:poster.yaml", false},
      {"FILE:poster.yaml", false},     {"http://x/y", false},      {"a\\b.yaml", false},
      {"", false},                     {"a\tb", false},            {"a\xc2\x85" "b", false},
  };
  for (const auto& c : cases) {
    core::JsonObject w;
    w.emplace("id", "poster");
    w.emplace("file", c.source);
    core::JsonObject doc;
    doc.emplace("workflow", std::move(w));
    EXPECT_EQ(plan_workflow_ref(JsonValue(std::move(doc))).has_value(), c.kept) << c.source;
  }
}

class Catalog : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can rely on an opened
  // project.
  void SetUp() override {
    auto opened = write_local_project(folder.root(), "runs");
    ASSERT_TRUE(opened) << opened.error().text();
    project = *opened;
  }
  ProjectFolder folder;
  LocalProject project;
};

TEST_F(Catalog, RegisteringARunTwiceKeepsTheFirstFile) {
  fs::path run = folder.add_run("one", started_event(fixture_plan()));
  auto first = register_local_run(project, run);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->kind, "run");
  EXPECT_EQ(first->name, "first");
  EXPECT_EQ(first->created_at, "2026-03-01T09:30:05.000Z");
  // The entry's address is made of the project id, the collection and the entry id; the same
  // collection word is what resolve_catalog_entry is asked with.
  EXPECT_EQ(first->url, "/p/" + project.project_id + "/runs/" + first->id + "/");
  auto names = entry_files(project);
  // The file is named after the entry id, which is how a second registration meets the first.
  ASSERT_EQ(names, std::vector<std::string>{first->id + ".json"});
  std::string stored = catalog_read_all(project.service_dir / "entries" / names[0]);
  EXPECT_EQ(stored.front(), '{');
  EXPECT_TRUE(stored.starts_with(R"({"kind":"run","id":")")) << stored;

  std::string line;
  // Only the time and the name change, and neither is part of the identity, so this is still the
  // same run.
  core::write_canonical(line, started_event(fixture_plan(), "2026-03-01T10:30:05+01:00", "second"));
  ProjectFolder::write(run / "events.jsonl", line + "\n");
  fs::create_symlink(run, folder.runs() / "alias");
  // Registering accepts a link to the run, although verify_run_folder refuses one when handed it
  // directly.
  auto again = register_local_run(project, folder.runs() / "alias");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, first->id);
  // The answer comes from the stored record, so the first name stays even though the log now says
  // second.
  EXPECT_EQ(again->name, "first");
  EXPECT_EQ(catalog_read_all(project.service_dir / "entries" / names[0]), stored);
}

TEST_F(Catalog, PlanIdIgnoresMemberOrder) {
  JsonValue plan = fixture_plan();
  core::JsonObject reversed;
  const auto& members = plan.as_object();
  // Walks back from the end, stepping before reading because end() itself holds no member.
  for (auto it = members.end(); it != members.begin();) {
    --it;
    reversed.emplace(it->first, it->second);
  }
  auto a = register_local_plan(project, plan);
  auto b = register_local_plan(project, JsonValue(std::move(reversed)));
  ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
  // The same members in another order are the same plan, so both calls share one entry file.
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->state, "planned");
  EXPECT_EQ(entry_files(project).size(), 1u);
  // A plan that is refused must leave the entries folder as it was.
  auto bad = register_local_plan(project, *core::parse_json("{}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(entry_files(project).size(), 1u);
}

TEST_F(Catalog, EditedEntriesAreIncompatibleOrUnreadable) {
  fs::path run = folder.add_run("one", started_event(fixture_plan()));
  auto entry = register_local_run(project, run);
  ASSERT_TRUE(entry);
  fs::path file = project.service_dir / "entries" / (entry->id + ".json");
  const std::string original = catalog_read_all(file);
  // Always starts from the original text, so edits do not add up, and checks that the text to
  // replace was found; otherwise a case could pass on an unchanged file.
  auto edit = [&](std::string from, std::string to) {
    std::string text = original;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    fs::remove(file);
    ProjectFolder::write(file, text);
  };
  auto title = verify_run_folder(run)->title;
  // The title plays no part in the id check, so the entry still reads. Registering the run again,
  // however, finds a stored record that disagrees with the folder, and refuses instead of
  // overwriting it.
  edit("\"title\":\"" + title + "\"", "\"title\":\"edited\"");
  EXPECT_TRUE(read_catalog_entry(project, entry->id));
  auto incompatible = register_local_run(project, run);
  ASSERT_FALSE(incompatible);
  EXPECT_EQ(incompatible.error().text(), kIncompatibleEntry);

  auto identity = verify_run_folder(run)->identity;
  // The identity in the record no longer fits the id the file is named after.
  edit(identity, std::string(64, 'b'));
  EXPECT_EQ(read_catalog_entry(project, entry->id).error().text(), kEntryIdentityDiffers);

  fs::remove(file);
  // One complete record followed by more text is unreadable, not a record with a remark after it.
  ProjectFolder::write(file, original + " {}");
  EXPECT_EQ(read_catalog_entry(project, entry->id).error().text(), kEntryUnreadable);
  fs::remove(file);
  // The reverse of the edited identity: an untouched record under a name that is not its own.
  ProjectFolder::write(project.service_dir / "entries" / (std::string(64, 'c') + ".json"), original);
  EXPECT_EQ(read_catalog_entry(project, std::string(64, 'c')).error().text(), kEntryIdentityDiffers);

  std::string upper = entry->id;
  // toupper takes the value of an unsigned char; a negative char would be undefined behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id that is too short and one in capitals are both answered as unknown.
  for (std::string id : {std::string("abc"), upper})
    EXPECT_EQ(read_catalog_entry(project, id).error().text(), kUnknownEntry) << id;

  // One byte over the limit; the answer names the size rather than calling the content unreadable.
  ProjectFolder::write(project.service_dir / "entries" / (std::string(64, 'd') + ".json"),
                       std::string(kRecordLimit + 1, ' '));
  EXPECT_EQ(read_catalog_entry(project, std::string(64, 'd')).error().text(), kEntryTooLarge);
}

// Real processes are used because threads would not show whether the write holds up between
// separate programs. Losing the race is not a failure: each process must report success, and one
// file must remain.
TEST_F(Catalog, ProcessesRegisteringOneRunAtOnceLeaveOneFile) {
  fs::path run = folder.add_run("one", started_event(fixture_plan()));
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither returns into the test runner nor runs the
    // destructors and stream flushes that belong to the parent.
    if (pid == 0) _exit(register_local_run(project, run) ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Every child is waited for before the folder is counted, or a late writer could be missed.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(entry_files(project).size(), 1u);  // and no temporary file
}

TEST_F(Catalog, ListingRegistersRecordedRunsAndSortsByTitle) {
  JsonValue plan = fixture_plan();
  // Four levels below the runs folder, the deepest the walk still finds; the next run lies one
  // level deeper.
  folder.add_run("a/b/c/d", started_event(plan, "2026-03-01T10:30:05+01:00", "-run"));
  folder.add_run("x/b/c/d/e", started_event(plan, "2026-03-01T10:30:05+01:00", "deep"));
  fs::path gone = folder.add_run("gone", started_event(plan, "2026-03-01T10:30:05+01:00", "gone"));
  ASSERT_TRUE(register_local_plan(project, plan));
  // Its name is not an entry id, so the listing passes over it instead of failing.
  ProjectFolder::write(project.service_dir / "entries/notes.json", "{}");
  auto listed = list_service_catalog(project);
  ASSERT_TRUE(listed) << listed.error().text();
  // Two runs found by the walk (the one five levels down is not), and the plan.
  ASSERT_EQ(listed->size(), 3u);
  for (std::size_t i = 1; i < listed->size(); ++i) {
    const auto& a = (*listed)[i - 1];
    const auto& b = (*listed)[i];
    // Entries with equal titles are ordered by id. The comparison is strict, so it would also fail
    // if one entry were listed twice.
    EXPECT_TRUE(a.title < b.title || (a.title == b.title && a.id < b.id));
  }
  for (const auto& e : *listed) {
    if (e.kind == "run") {
      EXPECT_EQ(e.state, "unfinished");
      EXPECT_NE(e.name, "-run");  // not a run name
    }
  }
  // The entry outlives the folder: the run stays listed from its record with the state
  // unavailable.
  fs::remove_all(gone);
  auto again = list_service_catalog(project);
  ASSERT_TRUE(again);
  auto unavailable = std::find_if(again->begin(), again->end(), [](const auto& e) { return e.name == "gone"; });
  ASSERT_NE(unavailable, again->end());
  EXPECT_EQ(unavailable->state, "unavailable");
  // The event gave 10:30:05+01:00; the record holds the same moment in UTC, an hour less on the
  // clock.
  EXPECT_EQ(unavailable->created_at, "2026-03-01T09:30:05.000Z");

  JsonValue index = service_index_value(project, *again);
  EXPECT_EQ(index.find("title")->as_text(), "project");
  EXPECT_EQ(index.find("entries")->as_list().size(), 3u);
}

// A first listing of many runs checks their folders side by side: every entry is the one made alone
// from its record, each state as its own folder leaves it, and the listing made with a memo after a
// change matches a fresh one.
TEST_F(Catalog, ManyRunsListAsEachEntryMadeAlone) {
  JsonValue plan = fixture_plan();
  // Adds one record as a line at the end of the log. The stream is a temporary, so the line is on
  // disk when the statement ends.
  auto append = [](const fs::path& run, JsonValue record) {
    std::string line;
    core::write_canonical(line, record);
    std::ofstream(run / "events.jsonl", std::ios::binary | std::ios::app) << line << "\n";
  };
  JsonValue finished = testing::event("run_finished", R"({"ok":true})");
  finished.as_object().erase("plan");  // as the first event: the fixture's plan carries no digest
  JsonValue failed = testing::event("run_finished", R"({"ok":false})");
  failed.as_object().erase("plan");
  std::vector<fs::path> runs;
  // Of the 48 runs, those with remainder 1 succeed (12), those with remainder 2 fail (12), and the
  // other 24 are left unfinished. They are spread over three parent folders.
  for (int i = 0; i < 48; ++i) {
    std::string name = "run" + std::to_string(i);
    runs.push_back(folder.add_run(fmt::format("w{}/{}", i % 3, name),
                                  started_event(plan, "2026-03-01T10:30:05+01:00", name)));
    if (i % 4 == 1) append(runs.back(), finished);
    if (i % 4 == 2) append(runs.back(), failed);
  }
  // Filled by the first listing, before any folder changes, so the later listing made with it
  // shows whether stale answers are noticed.
  CatalogMemo memo;
  ASSERT_TRUE(list_service_catalog(project, memo));  // registers every run the walk finds
  // Then another run in each folder, one plan unreadable, one log of another run.
  JsonValue other = started_event(plan, "2026-03-01T10:33:05+01:00", "run5");
  // Another invocation makes it another run with an identity of its own, although folder, plan and
  // name are unchanged.
  other.as_object()["invocation_id"] = "inv-replacing";
  std::string line;
  core::write_canonical(line, other);
  ProjectFolder::write(runs[5] / "events.jsonl", line + "\n");
  ProjectFolder::write(runs[6] / "plan.json", "{");
  fs::remove_all(runs[7]);

  // The kept memo goes first, so the replacing run is registered while that memo is in use; the
  // fresh listing then finds the same 49 entries.
  for (bool kept : {true, false}) {
    CatalogMemo fresh;
    auto listed = list_service_catalog(project, kept ? memo : fresh);
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 49u);  // the folder of another run is registered as that run too
    std::map<std::string, int> states;
    for (const CatalogEntry& entry : *listed) {
      auto record = read_catalog_entry(project, entry.id);
      ASSERT_TRUE(record) << entry.id;
      // Compared as text, so a difference in any member that is written out shows, not only one in
      // the state.
      EXPECT_EQ(core::compact_json(catalog_entry_to_value(entry)),
                core::compact_json(catalog_entry_to_value(make_catalog_entry(project, *record))));
      ++states[entry.state];
    }
    // Run 5 had succeeded, run 6 had failed and run 7 was unfinished; all three entries become
    // unavailable. That leaves 11 succeeded, 11 failed and 23 unfinished, and the new run in
    // folder 5 brings unfinished to 24.
    EXPECT_EQ(states, (std::map<std::string, int>{
                          {"failed", 11}, {"succeeded", 11}, {"unavailable", 3}, {"unfinished", 24}}))
        << (kept ? "kept" : "fresh");
  }
}

TEST_F(Catalog, ResolveChecksCollectionAndReplacement) {
  JsonValue plan = fixture_plan();
  fs::path run = folder.add_run("one", started_event(plan));
  auto run_entry = register_local_run(project, run);
  auto plan_entry = register_local_plan(project, plan);
  ASSERT_TRUE(run_entry && plan_entry);
  auto as_run = resolve_catalog_entry(project, run_entry->id, "runs");
  ASSERT_TRUE(as_run) << as_run.error().text();
  EXPECT_EQ(std::get<RunTarget>(*as_run).folder, run);
  EXPECT_TRUE(std::holds_alternative<PlanTarget>(*resolve_catalog_entry(project, plan_entry->id, "plans")));
  // An entry asked for in the wrong collection is answered just like one that does not exist.
  EXPECT_EQ(resolve_catalog_entry(project, run_entry->id, "plans").error().text(), kNoSuchEntry);
  EXPECT_EQ(resolve_catalog_entry(project, plan_entry->id, "runs").error().text(), kNoSuchEntry);

  JsonValue other = started_event(plan);
  // Puts a different run into the same folder. The entry file is still there and readable, so the
  // answer is that the run was replaced, not that the entry is unknown.
  other.as_object()["invocation"] = "inv-other";
  std::string line;
  core::write_canonical(line, other);
  ProjectFolder::write(run / "events.jsonl", line + "\n");
  EXPECT_EQ(resolve_catalog_entry(project, run_entry->id, "runs").error().text(), kRunReplaced);
}

// The same answers with and without a memo of the entry files already read.
TEST_F(Catalog, CommandLineListingAndRemoval) {
  JsonValue plan = fixture_plan();
  fs::path one = folder.add_run("one", started_event(plan));
  fs::path two = folder.add_run("two", started_event(plan));
  ASSERT_TRUE(register_local_plan(project, plan));
  // Named like an entry but not readable. The listing reports it by file name beside the good
  // runs, in both rounds, since nothing below removes it.
  ProjectFolder::write(project.service_dir / "entries" / (std::string(64, 'e') + ".json"), "{damaged");
  // The identity is available before the run has been registered, so it does not depend on an
  // entry file.
  auto identity = unregister_run_folder(one);
  ASSERT_TRUE(identity);
  CatalogMemo kept;
  // The first round goes without a memo, the second with one. Each round ends with no runs
  // registered, so the next must register both again.
  for (CatalogMemo* memo : {static_cast<CatalogMemo*>(nullptr), &kept}) {
    SCOPED_TRACE(memo ? "memo" : "no memo");
    ASSERT_TRUE(register_local_run(project, one) && register_local_run(project, two));
    auto listing = list_catalog_entries(folder.root(), memo);
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_EQ(listing->runs.size(), 2u);
    EXPECT_EQ(listing->unreadable, std::vector<std::string>{std::string(64, 'e') + ".json"});

    // The number of entries removed is returned. A given identity has to match as well as the
    // folder, so a wrong one removes nothing, the right one removes one, and a repeat finds
    // nothing left.
    EXPECT_EQ(*remove_catalog_entries(folder.root(), one, std::string(64, 'f'), memo), 0u);
    EXPECT_EQ(*remove_catalog_entries(folder.root(), one, *identity, memo), 1u);
    EXPECT_EQ(*remove_catalog_entries(folder.root(), one, std::nullopt, memo), 0u);
    // Without an identity the folder alone decides.
    EXPECT_EQ(*remove_catalog_entries(folder.root(), two, std::nullopt, memo), 1u);
    // Listing again with the same memo shows that entries removed in between are not served from
    // it.
    EXPECT_EQ(list_catalog_entries(folder.root(), memo)->runs.size(), 0u);
  }

  // No project was written in this folder. Listing and removing there give empty results instead
  // of errors.
  ProjectFolder bare;
  auto empty = list_catalog_entries(bare.root());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->runs.empty() && empty->unreadable.empty());
  EXPECT_EQ(*remove_catalog_entries(bare.root(), one, std::nullopt), 0u);
}

}  // namespace
}  // namespace zu::viewer
