/*
 * Checks that opening a run folder turns plan.json and events.jsonl into one document, and what
 * becomes of it when either is damaged, missing or still growing. A plan fault or a log that is
 * not a regular file fails the read; a bad line in the log only adds a warning and leaves the
 * state reached before it. complete_artifacts comes after the read, adding availability, links and
 * a notice of missing files. The last tests check that reading leaves the folder untouched and
 * that readers beside a writer see whole prefixes.
 */
#include "viewer/read/open_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/events/event_log.hpp"
#include "runtime/events/event_kind.hpp"
#include "viewer/read/replay.hpp"
#include "viewer/read/run_file.hpp"
#include "run_builder.hpp"

namespace zu::viewer {
namespace {

using core::JsonValue;
using testing::event;
using testing::json;
using testing::plan_with;
using testing::RunBuilder;

// The newline is what makes a line complete; without it the reader takes the text for an
// unfinished tail.
std::string line(const JsonValue& v) { return core::canonical_json(v) + "\n"; }

TEST(OpenRunFolder, PlanFaultsFailTheRead) {
  // The faults run from the file to its content: no file, no JSON, another kind, an id that is not
  // text, and a byte that cannot occur in UTF-8. Messages are compared in full, so their wording
  // is part of what is checked.
  struct Case {
    std::optional<std::string> plan;  // none: no plan.json
    std::string message;
  } cases[] = {
      {std::nullopt, "No such file or directory (os error 2)"},
      {"not json", std::string(kPlanNotJson)},
      {R"({"kind":"zu-graph-v2","workflow":{"id":"x"}})", std::string(kNoSupportedPlan)},
      {R"({"kind":"zu-graph-v1","workflow":{"id":7}})", std::string(kNoSupportedPlan)},
      {"\"caf\xff\"", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    RunBuilder run;
    if (c.plan) run.write("plan.json", *c.plan);
    auto doc = open_run_folder(run.folder());
    ASSERT_FALSE(doc) << c.message;
    EXPECT_EQ(doc.error().text(), c.message);
  }
  // The target is a plan that would read well, so the refusal is due to the link alone.
  RunBuilder linked;
  linked.write("../elsewhere.json", core::compact_json(plan_with("[]")));
  linked.link("plan.json", linked.scratch() / "elsewhere.json");
  EXPECT_EQ(open_run_folder(linked.folder()).error().text(), kSymlinkRefused);
}

TEST(OpenRunFolder, EventLogShapes) {
  const std::string start = line(event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})"));
  const std::string finish = line(event("run_finished", R"({"ok":true})", "inv-1", 9));
  // A blank line is skipped without a warning. A last line lacking its newline does not count,
  // though its JSON is whole. Bad JSON, bad UTF-8 or a member given twice makes a line unreadable,
  // and a good finish line after it no longer changes the state. A start after a finish makes the
  // run unfinished again. Lines of another kind or with another plan's digest (64 times q instead
  // of p) are not applied either.
  struct Case {
    std::optional<std::string> bytes;
    std::string state;
    std::vector<std::string> warnings;
  } cases[] = {
      {std::nullopt, "planned", {}},
      {"", "planned", {}},
      {start + " \t\n" + finish, "succeeded", {}},
      {start + finish.substr(0, finish.size() - 1), "unfinished", {std::string(kUnfinishedTailWarning)}},
      {start + "{not json}\n" + finish, "unfinished", {std::string(kUnreadableLineWarning)}},
      {start + "\"caf\xff\"\n" + finish, "unfinished", {std::string(kUnreadableLineWarning)}},
      {start + std::string(R"({"event":"run_finished","ok":true,"ok":false})") + "\n",
       "unfinished",
       {std::string(kUnreadableLineWarning)}},
      {start + line(event("run_finished", R"({"ok":false,"note":{"deep":[1,{"x":"\u00e9"}]}})")),
       "failed",
       {}},
      {start + line(event("run_cancelled", R"({"reason":"interrupted"})")), "cancelled", {}},
      {start + finish + line(event("run_started")), "unfinished", {}},
      {start + std::string(R"({"kind":"zu-run-events-v2","event":"run_finished","ok":true})") + "\n",
       "unfinished",
       {std::string(kUnsupportedKindWarning)}},
      {start + R"({"kind":"zu-run-events-v1","plan":")" + std::string(64, 'q') +
           R"(","event":"run_finished","ok":true})" + "\n",
       "unfinished",
       {std::string(kOtherPlanWarning)}},
  };
  for (const Case& c : cases) {
    RunBuilder run;
    run.plan(plan_with(R"([{"id":"a"}])"));
    if (c.bytes) run.write("events.jsonl", *c.bytes);
    auto doc = open_run_folder(run.folder());
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->state, c.state) << c.bytes.value_or("<none>");
    // The state read from the log alone agrees with the whole read.
    const std::string digest(64, 'p');
    // This read is handed the plan's digest, which it needs to set aside lines that belong to
    // another plan.
    auto state = read_run_state(run.folder(), &digest);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(*state, c.state) << c.bytes.value_or("<none>");
    EXPECT_EQ(doc->warnings, c.warnings) << c.bytes.value_or("<none>");
    // Without any event there is neither a time nor a cost to show, and both must be absent
    // instead of zero.
    if (!c.bytes || c.bytes->empty()) {
      EXPECT_FALSE(doc->elapsed_ms);
      EXPECT_FALSE(doc->charged_usd);
    }
  }
}

// A log that is a link, a folder or a FIFO is not a missing log: the read fails instead of showing the
// run as planned, and a FIFO never blocks the reader.
TEST(OpenRunFolder, LogThatIsNotARegularFileFailsTheRead) {
  // The dangling link matters most: its target does not exist, so following it would look like a
  // missing log and show the run as planned. Links are refused as links, while a folder and a FIFO
  // are refused for not being files of the run.
  struct Case {
    std::function<void(RunBuilder&)> make;
    std::string_view message;
  } cases[] = {
      {[](RunBuilder& r) {
         // The leading ".." puts the real log beside the run folder, in the scratch folder.
         r.write("../real.jsonl", "");
         r.link("events.jsonl", r.scratch() / "real.jsonl");
       },
       kSymlinkRefused},
      {[](RunBuilder& r) { r.link("events.jsonl", r.scratch() / "dangling"); }, kSymlinkRefused},
      {[](RunBuilder& r) { r.folder_at("events.jsonl"); }, kOutsideRun},
      {[](RunBuilder& r) { r.fifo("events.jsonl"); }, kOutsideRun},
  };
  for (const Case& c : cases) {
    RunBuilder run;
    run.plan(plan_with("[]"));
    c.make(run);
    auto doc = open_run_folder(run.folder());
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text(), c.message);
  }
}

TEST(OpenRunFolder, ReadsALogWrittenByTheRunsOwnWriter) {
  RunBuilder run;
  JsonValue plan = plan_with(R"([{"id":"draw","path":"draw"}])");
  run.plan(plan);
  {
    // The digest must be the plan's own; with another one the lines would be set aside with a
    // warning, and the warnings are expected to be empty. The writer goes out of scope at the end
    // of the block, before the folder is read.
    auto log = runtime::open_event_log(run.folder() / "events.jsonl", "inv-w", std::string(64, 'p'));
    ASSERT_TRUE(log);
    core::JsonObject start;
    start.emplace("started_at", "2025-01-02T03:04:05.000Z");
    start.emplace("name", "owls");
    ASSERT_TRUE((*log)->append(runtime::RunEventKind::run_started, std::move(start)));
    core::JsonObject node;
    node.emplace("id", "draw");
    ASSERT_TRUE((*log)->append(runtime::RunEventKind::node_started, node));
    // Built from the node members still held here, as the append above was given a copy.
    core::JsonObject finished = node;
    finished.emplace("outputs", core::JsonObject{});
    ASSERT_TRUE((*log)->append(runtime::RunEventKind::node_finished, std::move(finished)));
  }
  auto doc = open_run_folder(run.folder());
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->run_name, "owls");
  // The step has its end but the run does not, so the two states differ.
  EXPECT_EQ(doc->state, "unfinished");
  EXPECT_EQ(doc->nodes[0].state, "succeeded");
  EXPECT_TRUE(doc->nodes[0].started_at);
  EXPECT_TRUE(doc->warnings.empty());
}

// A recorded input the run never places is unavailable here but not missing; a placed file that is
// gone is, and the notice names where it was placed.
TEST(CompleteArtifacts, MarksPlacedCopiesAndNamesThePlacedOnesThatAreGone) {
  RunBuilder run;
  // The step's input is recorded in the plan and no file is written for it, while the output
  // recorded below gets its file in the step's folder. That gives two artifacts, of which one is
  // available.
  JsonValue plan = plan_with(R"([{"id":"draw","path":"draw","with":{"ref":)" +
                             core::compact_json(testing::file_marker("input", "image/png", "in.png")) + "}}]");
  run.plan(plan);
  core::JsonObject outputs;
  outputs.emplace("image", testing::file_marker("made", "image/png", "made.png"));
  core::JsonObject finished;
  finished.emplace("id", "draw");
  finished.emplace("outputs", std::move(outputs));
  run.events({event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})"),
              event("node_finished", core::compact_json(JsonValue(finished))),
              event("run_finished", R"({"ok":true})", "inv-1", 3)});
  run.write("files/draw/image.png", "made");
  auto doc = open_run_folder(run.folder());
  ASSERT_TRUE(doc) << doc.error().text();
  std::vector<std::string> given = doc->warnings;
  // A warning already present must survive the completing, which may add to the list but not
  // replace it.
  doc->warnings.push_back(std::string(kOtherPlanWarning));
  RunDocument done = complete_artifacts(run.folder(), std::move(*doc));
  ASSERT_EQ(done.artifacts.size(), 2u);
  // The artifacts come sorted by digest, so which one is first depends on the hashes; the loop
  // therefore tells them apart by digest.
  EXPECT_LT(done.artifacts[0].digest, done.artifacts[1].digest);
  for (const auto& a : done.artifacts) {
    bool made = a.digest == core::sha256_hex("made");
    EXPECT_EQ(a.available, made) << a.name;
    EXPECT_EQ(a.url.has_value(), made);
    if (made) {
      EXPECT_EQ(*a.url, "/api/artifacts/" + a.digest);
    }
  }
  EXPECT_EQ(done.warnings, std::vector<std::string>{std::string(kOtherPlanWarning)}) << "only the input is unavailable";

  // The same file is now gone, so the notice names its path. The input is still unavailable but
  // must not be named.
  std::filesystem::remove(run.folder() / "files/draw/image.png");
  RunDocument gone = complete_artifacts(run.folder(), *open_run_folder(run.folder()));
  EXPECT_EQ(gone.warnings, std::vector<std::string>{std::string(kUnavailableFilesWarning) + " Missing: files/draw/image.png."});
}

TEST(CompleteArtifacts, NamesTheFirstFiveMissingFiles) {
  RunBuilder run;
  run.plan(plan_with(R"([{"id":"draw","path":"draw"}])"));
  core::JsonObject outputs;
  // Seven outputs are recorded and none of their files is written. Five are named in the notice,
  // which leaves the 7 - 5 = 2 it counts at the end.
  for (int i = 0; i < 7; ++i)
    outputs.emplace("o" + std::to_string(i), testing::file_marker("made " + std::to_string(i), "text/plain", "x.txt"));
  core::JsonObject finished;
  finished.emplace("id", "draw");
  finished.emplace("outputs", std::move(outputs));
  run.events({event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})"),
              event("node_finished", core::compact_json(JsonValue(finished)))});
  RunDocument done = complete_artifacts(run.folder(), *open_run_folder(run.folder()));
  ASSERT_EQ(done.warnings.size(), 1u);
  EXPECT_TRUE(done.warnings[0].starts_with(std::string(kUnavailableFilesWarning) + " Missing: files/draw/o"))
      << done.warnings[0];
  EXPECT_TRUE(done.warnings[0].ends_with(" and 2 more.")) << done.warnings[0];
}

// Each input of the run and each member of a step's "with" is put into an object under "value", so
// 1 becomes {"value":1}. An instance that is not an object, and a "with" that is not one, stay as
// they are instead of failing the read.
TEST(ReadExportRun, WrapsPlanValuesLikeRecordedOnes) {
  JsonValue plan = plan_with(R"([{"id":"a","with":{"n":1}},"odd",{"id":"b","with":"x"}])", R"(,"inputs":{"topic":"owls"})");
  JsonValue wrapped = wrap_plain_values(plan);
  EXPECT_EQ(*wrapped.find("inputs"), json(R"({"topic":{"value":"owls"}})"));
  EXPECT_EQ(*wrapped.find("instances")->as_list()[0].find("with"), json(R"({"n":{"value":1}})"));
  EXPECT_EQ(wrapped.find("instances")->as_list()[1], JsonValue("odd"));
  EXPECT_EQ(*wrapped.find("instances")->as_list()[2].find("with"), JsonValue("x"));
  // Given the plan as written, not the wrapped one: the export read does the wrapping itself. No
  // events are passed, and that alone brings no warning.
  RunDocument doc = read_export_run("/runs/r", plan, {});
  EXPECT_EQ(doc.inputs, json(R"({"topic":{"value":"owls"}})").as_object());
  EXPECT_TRUE(doc.warnings.empty());
}

// Reading never changes the run folder: names, sizes and times stay, and no lock file appears.
TEST(OpenRunFolder, ReadingLeavesTheFolderAsItWas) {
  RunBuilder run;
  run.plan(plan_with("[]"));
  run.events({event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})")});
  // Access times are left out, since reading a file may move them; name, size and modification
  // time must not change. A file created by the reader would show as an extra entry.
  auto snapshot = [&] {
    std::vector<std::tuple<std::string, std::uintmax_t, std::int64_t>> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(run.folder())) {
      struct stat st;
      ::lstat(entry.path().c_str(), &st);
      out.emplace_back(entry.path().string(), static_cast<std::uintmax_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_nsec) + st.st_mtim.tv_sec * 1'000'000'000LL);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto before = snapshot();
  // Repeated because a first read could leave something behind that only a later one would touch.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(open_run_folder(run.folder()));
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(run.folder() / "run.lock"));
}

}  // namespace
}  // namespace zu::viewer

namespace zu::viewer {
namespace {

// A run appends while eight readers read: every document shows a prefix of the log, readers never see
// a prefix shrink, and no complete line is ever taken for an unreadable one.
TEST(OpenRunFolder, ReadersSeePrefixesWhileTheRunAppends) {
  testing::RunBuilder run;
  run.plan(testing::plan_with("[]"));
  // Gives the readers a complete first line, so that even the earliest document has an elapsed
  // time to compare.
  run.write("events.jsonl", core::canonical_json(testing::event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})")) + "\n");
  constexpr std::uint64_t kEvents = 300;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> failures{0};
  // The writer waits for eight reads, so appending starts with the readers already at work. A
  // failure ends the wait as well: readers leave at their first failed check, and the count of
  // reads might then never reach eight.
  std::thread writer([&] {
    while (reads.load() < 8 && failures.load() == 0) std::this_thread::yield();
    int fd = ::open((run.folder() / "events.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // The number goes from 1 to 300 and comes back as the document's elapsed milliseconds, so that
    // value tells how long a prefix the reader saw.
    for (std::uint64_t i = 1; i <= kEvents; ++i) {
      std::string line = core::canonical_json(testing::event("problem", "{}", "inv-1", i)) + "\n";
      // Half a line first, then the rest: readers meet torn tails.
      std::size_t half = line.size() / 2;
      EXPECT_EQ(::write(fd, line.data(), half), static_cast<ssize_t>(half));
      EXPECT_EQ(::write(fd, line.data() + half, line.size() - half), static_cast<ssize_t>(line.size() - half));
    }
    ::close(fd);
    // Set after the last byte is written, so the readers run through the whole of the appending.
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&] {
      // Kept per reader: one reader may be behind another, but none may see its own prefix get
      // shorter.
      std::uint64_t seen = 0;
      while (!done) {
        auto doc = open_run_folder(run.folder());
        ++reads;
        // The checks depend on this order, as the elapsed time exists only in a document that was
        // read. Equal times are fine, since two reads may meet the same prefix.
        if (!doc || !doc->elapsed_ms || *doc->elapsed_ms < seen) {
          ++failures;
          return;
        }
        // A notice of an unfinished tail is expected while half a line is on disk; calling such a
        // line unreadable is the failure looked for.
        for (const auto& w : doc->warnings)
          if (w == kUnreadableLineWarning) ++failures;
        seen = *doc->elapsed_ms;
      }
    });
  // The writer is joined first because it sets the flag that lets the readers leave their loops.
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto last = open_run_folder(run.folder());
  ASSERT_TRUE(last);
  // With all 300 lines whole, the time is the last number written and no tail is left to warn
  // about.
  EXPECT_EQ(last->elapsed_ms, kEvents);
  EXPECT_TRUE(last->warnings.empty());
}

}  // namespace
}  // namespace zu::viewer
