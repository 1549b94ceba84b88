/*
 * Drives whole workflow runs through a DriveRig and checks two things: the value the run hands
 * back and the rows it wrote to its event log. A test sets the rig's steps, often replaces a hook
 * (how a step works, how it is prepared, how the graph is expanded), drives, and then reads the
 * outcome or the error. A rig keeps one run folder, so the events of a second drive follow those
 * of the first, and the resume tests count over both. Other tests cover the checks made before a
 * run, a folder read ahead, files placed in a run folder, steps run at plan time and a cancel sent
 * by a control client.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "drive_rig.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/runner/drive/placed_file.hpp"
#include "runtime/runner/drive/plan_time.hpp"
#include "runtime/runner/drive/local_control.hpp"
#include "runtime/runner/drive/recorded_run.hpp"
#include "runtime/control/control_client.hpp"

#include <atomic>
#include <thread>
#include "runtime/store/content_store.hpp"

namespace zu::testing {
namespace {

using rt::RunOutcome;

// An error is recorded as a non-fatal failure with its message, and a default outcome is handed
// back, so the caller's checks go on without touching a null pointer.
RunOutcome outcome_of(const rt::RunStartResult& result) {
  if (const auto* error = std::get_if<core::ErrorRecord>(&result)) ADD_FAILURE() << "error: " << error->message;
  const auto* outcome = std::get_if<RunOutcome>(&result);
  return outcome ? *outcome : RunOutcome{};
}

// The counterpart of outcome_of: a run that ended with an outcome fails the expectation here and
// gives an empty text, so the caller's comparison with the wanted message fails too instead of
// crashing.
std::string error_of(const rt::RunStartResult& result) {
  const auto* error = std::get_if<core::ErrorRecord>(&result);
  EXPECT_NE(error, nullptr);
  return error ? error->message : "";
}

// Turns a JSON list of texts into a vector, so that one expectation compares its length, order and
// content.
std::vector<std::string> texts(const core::JsonValue& list) {
  std::vector<std::string> out;
  for (const auto& item : list.as_list()) out.push_back(item.as_text());
  return out;
}

TEST(DriveRun, ChainOfStepsEndsOkWithItsOutput) {
  DriveRig rig;
  // Each step is its name, its own text and the step it reads. Only a has a text, so the "first"
  // found in the run's output must have come through b and c.
  rig.steps = {{"a", "first", ""}, {"b", "", "a"}, {"c", "", "b"}};
  // The outcome is returned by value; binding it to a const reference keeps the temporary alive
  // until the test ends.
  const RunOutcome& outcome = outcome_of(rig.drive());
  EXPECT_TRUE(outcome.ok);
  EXPECT_FALSE(outcome.incomplete);
  EXPECT_FALSE(outcome.interrupted);
  EXPECT_EQ(outcome.folder, "runs/r1");
  ASSERT_TRUE(outcome.outputs.contains("out"));
  EXPECT_EQ(outcome.outputs.at("out").as_text(), "first");

  std::vector<std::string> kinds = rig.kinds();
  // front() and back() are undefined on an empty vector, so an empty log has to end the test here.
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "run_started");
  EXPECT_EQ(kinds.back(), "run_finished");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "node_started"), 3);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "node_finished"), 3);
  // b waits on a, c on b: each starts only after its upstream finished.
  // Their one phase is announced, with all three, before the first of them starts.
  std::vector<std::string> order;
  // Starts, finishes and the phase go into one list, because only their order relative to each
  // other shows that no step overtook its upstream. Phase and step count are not texts, hence
  // compact_json: phase 1 with three steps becomes "phase_planned 1 3".
  for (const auto& e : rig.events()) {
    const std::string& kind = e.at("event").as_text();
    if (kind == "node_started" || kind == "node_finished") order.push_back(kind + " " + e.at("id").as_text());
    if (kind == "phase_planned")
      order.push_back(kind + " " + core::compact_json(e.at("phase")) + " " +
                      core::compact_json(e.at("steps")));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"phase_planned 1 3", "node_started a#1", "node_finished a#1",
                                             "node_started b#1", "node_finished b#1", "node_started c#1",
                                             "node_finished c#1"}));
  auto finished = rig.of_kind("run_finished").at(0);
  EXPECT_EQ(finished.at("ok"), core::JsonValue(true));
  EXPECT_TRUE(finished.at("stopped").is_null());
  auto started = rig.of_kind("run_started").at(0);
  EXPECT_EQ(started.at("resumed"), core::JsonValue(false));
  EXPECT_EQ(started.at("workflow").as_text(), "wf");

  // Standard output is compared whole, so one more line on it breaks this test. The error stream
  // is only searched for pieces; the first piece runs over a line break and so also pins that the
  // invocation line follows the note directly.
  EXPECT_EQ(rig.out.str(), "run       runs/r1\n");
  EXPECT_NE(rig.err.str().find("note: local run control is unavailable; signal cancellation remains available\n"
                               "invocation "),
            std::string::npos);
  EXPECT_NE(rig.err.str().find("control   unavailable\n"), std::string::npos);
  // The first pass announces the scopes once; later passes with the same snapshot add none.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "scopes_updated"), 1);
}

TEST(DriveRun, ScopesAreAnnouncedAgainOnlyWhenAPassChangesThem) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}};
  rt::RunWorkflow w = rig.workflow();
  // Once a has finished the graph gains b, which reads it; the pass after b's adds nothing.
  w.expand = [&rig](const core::KnownResults& results) {
    // Works on a copy, so rig.steps keeps its one step and b is added anew on each call that
    // already knows a#1.
    std::vector<StepDef> steps = rig.steps;
    if (results.contains("a#1")) steps.push_back({"b", "", "a"});
    return expand_select_chain(steps, "", results);
  };
  auto plan = w.expand(core::KnownResults{});
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(outcome_of(drive_checked(rig.services, *plan, std::string(64, 'd'), w, rig.request)).ok);
  // One inner list for each announcement, so the comparison covers how many there were as well as
  // what each held: first a#1 alone, then a#1 with b#1. A repeat after b's pass would show up as a
  // third list.
  std::vector<std::vector<std::string>> announced;
  for (const auto& e : rig.of_kind("scopes_updated")) {
    std::vector<std::string> ids;
    for (const auto& row : e.at("instances").as_list()) ids.push_back(row.as_object().at("id").as_text());
    announced.push_back(ids);
  }
  EXPECT_EQ(announced, (std::vector<std::vector<std::string>>{{"a#1"}, {"a#1", "b#1"}}));
  EXPECT_EQ(rig.of_kind("node_finished").size(), 2u);
}

TEST(DriveRun, ProblemsOfAReExpansionStopTheRunBeforeAnythingElseStarts) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}, {"b", "second", ""}};
  rt::RunWorkflow w = rig.workflow();
  // Once a has finished, the graph it makes holds problems; b, ready all along, is then never started.
  w.expand = [&rig](const core::KnownResults& results) {
    // Until a#1 has a result the graph holds a alone; after that it holds both steps. As b reads
    // nothing, the problems set below are the only thing that can keep it from starting.
    auto graph = expand_select_chain(results.contains("a#1") ? rig.steps : std::vector<StepDef>{rig.steps[0]},
                                     "", results);
    if (graph && results.contains("a#1")) {
      // The first problem is listed twice, yet the stop text and the leading problem events name
      // it once: equal problems are folded together and the order of the rest is kept.
      graph->expansion_problems = {{"each.for_each", "3 items exceed max: 2"},
                                   {"each.for_each", "3 items exceed max: 2"},
                                   {"other", "must be a list"}};
    }
    return graph;
  };
  auto plan = w.expand(core::KnownResults{});
  ASSERT_TRUE(plan.has_value());
  const std::string text =
      "a value the run produced breaks the workflow: each.for_each: 3 items exceed max: 2; other: must be a list";
  // The run stops as any run stopped early does: an outcome, not an error of the program.
  const RunOutcome stopped = outcome_of(drive_checked(rig.services, *plan, std::string(64, 'd'), w, rig.request));
  EXPECT_FALSE(stopped.ok);
  EXPECT_TRUE(stopped.incomplete);
  EXPECT_EQ(stopped.stopped, std::optional<std::string>(text));
  std::vector<std::string> problems;
  for (const auto& e : rig.of_kind("problem"))
    problems.push_back(e.at("where").as_text() + ": " + e.at("message").as_text());
  // Guards the begin() + 2 below. Only the first two problem events are pinned, so further ones
  // may follow without breaking the test.
  ASSERT_GE(problems.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(problems.begin(), problems.begin() + 2),
            (std::vector<std::string>{"each.for_each: 3 items exceed max: 2", "other: must be a list"}));
  std::vector<std::string> started;
  for (const auto& e : rig.of_kind("node_started")) started.push_back(e.at("id").as_text());
  EXPECT_EQ(started, std::vector<std::string>{"a#1"});
  auto finished = rig.of_kind("run_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].at("ok"), core::JsonValue(false));
  EXPECT_EQ(finished[0].at("stopped"), core::JsonValue(text));
}

TEST(DriveRun, ResumeCountsRecordedResultsAsDone) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}, {"b", "", "a"}};
  ASSERT_TRUE(outcome_of(rig.drive()).ok);
  // The resume appends to the same log, so this count is the index of its first event.
  std::size_t first_lines = rig.events().size();
  rig.request.resume = true;
  const RunOutcome& again = outcome_of(rig.drive());
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.outputs.at("out").as_text(), "first");
  auto all = rig.events();
  ASSERT_GT(all.size(), first_lines);
  for (std::size_t i = first_lines; i < all.size(); ++i)
    EXPECT_NE(all[i].at("event").as_text(), "node_started") << "a recorded result ran again";
  EXPECT_EQ(all[first_lines].at("event").as_text(), "run_started");
  EXPECT_EQ(all[first_lines].at("resumed"), core::JsonValue(true));
  // A resumed run carries on the creation time of the run it continues: at(0) is the first run's
  // row, and the resume's row must repeat its value.
  EXPECT_EQ(all[first_lines].at("created_at"), rig.of_kind("run_started").at(0).at("created_at"));
}

// A resume of a finished run takes the plan's graph as its first one when nothing in it read the
// recorded results, and expands anew when something did; either way it ends as the first run did.
TEST(DriveRun, AHandedPlanServesTheResumeUnlessARecordedResultWasRead) {
  for (const bool read : {false, true}) {
    SCOPED_TRACE(read ? "a result was read" : "nothing was read");
    DriveRig rig;
    rig.steps = {{"a", "first", ""}, {"b", "second", ""}};
    ASSERT_TRUE(outcome_of(rig.drive()).ok);
    rig.request.resume = true;
    rt::RunWorkflow w = rig.workflow();
    // Counts only the expansions the run itself asks for. The plan handed over is made with
    // rig.expand directly, so making it does not add to the count.
    int expansions = 0;
    w.expand = [&](const core::KnownResults& results) {
      ++expansions;
      return rig.expand(results);
    };
    auto plan = rig.expand(core::KnownResults{});
    ASSERT_TRUE(plan.has_value());
    // This one id is the whole difference between the two rounds. Without it the handed plan is
    // used as it is and the count stays 0; with it the plan is set aside and the graph is expanded
    // once.
    if (read) plan->results_read.ids.insert("a#1");
    std::optional<core::ExpandedGraph> held(*plan);
    w.take_plan = [&] {
      std::optional<core::ExpandedGraph> handed = std::move(held);
      // A moved-from optional still has a value, so without the reset the check that the plan was
      // asked for would fail even after it was taken.
      held.reset();
      return handed;
    };
    // The digest has to equal the one the first drive recorded, since a resume under another
    // digest is refused.
    const RunOutcome& again =
        outcome_of(drive_checked(rig.services, *plan, std::string(64, 'd'), w, rig.request));
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.incomplete);
    EXPECT_FALSE(held.has_value()) << "the plan was asked for";
    EXPECT_EQ(expansions, read ? 1 : 0);
    // Both starts belong to the first run, one for a and one for b. The finished rows number two
    // because each of the two drives writes its own.
    EXPECT_EQ(rig.of_kind("node_started").size(), 2u) << "nothing ran again";
    EXPECT_EQ(rig.of_kind("run_finished").size(), 2u);
  }
}

// A workflow output that is a workflow input's project file, which no step stored, is stored and
// delivered; one whose file is gone leaves the run incomplete with a problem naming the output.
TEST(DriveRun, AnInputFileDeliveredAsAnOutputIsStoredFirst) {
  for (bool gone : {false, true}) {
    DriveRig rig;
    rig.steps = {{"a", "first", ""}};
    const std::filesystem::path local = rig.root() / "in.png";
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the run looks for them. In the other round the reference below describes a file that
    // was never written.
    if (!gone) std::ofstream(local) << "input bytes";
    core::FileRef input;
    // Digest and size have to agree with the bytes written above: "input bytes" is 11 bytes long.
    input.digest = core::sha256_hex("input bytes");
    input.size = 11;
    input.kind = "image/png";
    input.name = "./in.png";
    input.path = local.string();
    rt::RunWorkflow w = rig.workflow();
    w.expand = [&rig, input](const core::KnownResults& results) -> core::Result<core::ExpandedGraph> {
      auto graph = rig.expand(results);
      // The output is put straight into each expanded graph, so no step has had a chance to store
      // the file before it is delivered.
      if (graph) graph->outputs.insert_or_assign("original", core::Value(input));
      return graph;
    };
    auto plan = w.expand(core::KnownResults{});
    ASSERT_TRUE(plan);
    const RunOutcome& outcome = outcome_of(drive_checked(rig.services, *plan, std::string(64, 'd'), w, rig.request));
    if (!gone) {
      EXPECT_TRUE(outcome.ok);
      // The delivered file takes the output's name, original, with the .png ending, not the
      // input's own name in.png.
      std::ifstream placed(rig.request.folder / "outputs" / "original.png");
      std::string bytes((std::istreambuf_iterator<char>(placed)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes, "input bytes");
    } else {
      EXPECT_TRUE(outcome.incomplete);
      auto problems = rig.of_kind("problem");
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0].at("where"), core::JsonValue("outputs.original"));
      // rfind with position 0 can match only at the start, so this asks whether the message begins
      // with the text. Whatever follows is left open and printed on failure.
      EXPECT_EQ(problems[0].at("message").as_text().rfind("./in.png is not in the store, and its file cannot be read", 0), 0u)
          << problems[0].at("message").as_text();
    }
  }
}

TEST(DriveRun, ResumeRefusesResultsMadeOfOtherInputs) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}};
  ASSERT_TRUE(outcome_of(rig.drive()).ok);
  std::size_t lines = rig.events().size();
  rig.request.resume = true;
  rig.identity_salt = "-edited";  // a file the workflow names changed; the plan digest did not
  // Both drives use the same plan digest, so the changed identity alone must bring the refusal. It
  // has to come before the first append, which the unchanged event count below shows.
  EXPECT_EQ(error_of(rig.drive()), "runs/r1 holds a run of another workflow or other inputs; choose a new folder");
  EXPECT_EQ(rig.events().size(), lines) << "nothing may be appended";
}

TEST(DriveRun, ResumeRefusesAnotherPlanDigest) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}};
  ASSERT_TRUE(outcome_of(rig.drive()).ok);
  std::size_t lines = rig.events().size();
  rig.request.resume = true;
  // Here the identity is unchanged and only the digest differs from the first drive's. The wording
  // is the same in both cases, so a reader of the message cannot tell which of the two changed.
  EXPECT_EQ(error_of(rig.drive(std::string(64, 'e'))),
            "runs/r1 holds a run of another workflow or other inputs; choose a new folder");
  EXPECT_EQ(rig.events().size(), lines);
}

// Binary mode keeps the bytes as they are, which the prefix comparison of the log relies on. A
// file that cannot be opened gives an empty text.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream lives for this one statement, so the text has been written out and the file closed
// when the function returns; a reading started afterwards sees it.
void append_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// The first line of `log` whose event is `kind`, with its line feed.
std::string line_of(const std::string& log, std::string_view kind) {
  // Matches the compact form of the log, with no blank after the colon. A kind that does not occur
  // gives an empty text.
  const std::string needle = "\"event\":\"" + std::string(kind) + "\"";
  std::size_t at = log.find(needle);
  if (at == std::string::npos) return "";
  std::size_t begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  // With the log "A\nB\n" and the match in B, begin is 2 and the line feed is at 3, so 3 + 1 - 2 =
  // 2 characters are taken: "B\n".
  return log.substr(begin, log.find('\n', at) + 1 - begin);
}

// A folder read ahead of its run is taken only as far as its files are as they were read, and never
// where reading it would have needed the store or a repair.
TEST(FolderReadAhead, TakesOnlyWhatIsStillAsItWasRead) {
  using Change = std::function<void(const std::filesystem::path& folder, const std::string& log)>;
  const Change none = [](const std::filesystem::path&, const std::string&) {};
  struct Case {
    std::string name;
    Change before, after;  // of the reading
    bool plan_taken, log_taken;
  };
  const std::string stored = std::string(64, 'f');
  const std::vector<Case> cases = {
      {"nothing changed", none, none, true, true},
      {"a line appended after", none,
       [](const std::filesystem::path& f, const std::string& log) {
         // A complete, valid line is added, so the log is passed over because it changed and not
         // because it is damaged. The plan file is untouched and still taken.
         append_text(f / "events.jsonl", line_of(log, "node_started"));
       },
       true, false},
      {"the plan rewritten after", none,
       [](const std::filesystem::path& f, const std::string&) { append_text(f / "plan.json", "\n"); }, false, true},
      {"a torn last line", [](const std::filesystem::path& f, const std::string&) {
         // A piece of a record with no line feed, as a write cut short leaves it. It is there
         // before the reading, so the log is passed over for its content and not for a later
         // change.
         append_text(f / "events.jsonl", "{\"kind\":");
       },
       none, true, false},
      {"an output naming a stored file",
       [&](const std::filesystem::path& f, const std::string& log) {
         // Starts from the run's own node_finished line and replaces just its outputs, so the
         // record stays well formed and the file it names is the one reason left not to take the
         // log.
         core::JsonValue record = *core::parse_json(line_of(log, "node_finished"));
         core::JsonObject file;
         file.insert_or_assign("digest", stored);
         file.insert_or_assign("kind", "image/png");
         file.insert_or_assign("name", "a.png");
         file.insert_or_assign("size", 1);
         core::JsonObject value;
         value.insert_or_assign("file", std::move(file));
         core::JsonObject outputs;
         outputs.insert_or_assign("out", std::move(value));
         record.as_object().insert_or_assign("outputs", std::move(outputs));
         // The line feed is added by hand, because without it this would be a torn last line,
         // which is the case above.
         append_text(f / "events.jsonl", core::canonical_json(record) + "\n");
       },
       none, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveRig rig;
    rig.steps = {{"a", "first", ""}};
    ASSERT_TRUE(outcome_of(rig.drive()).ok);
    const std::filesystem::path& folder = rig.request.folder;
    // Kept from before any change, so both changes copy their lines from the run's original log.
    const std::string log = file_text(folder / "events.jsonl");
    c.before(folder, log);
    // The log as the reading finds it: after the first change and before the second. The last
    // check compares against this.
    const std::string read = file_text(folder / "events.jsonl");
    auto ahead = rt::FolderReadAhead::start(folder);
    ASSERT_NE(ahead, nullptr);
    // The reading must be over before the next change is made, or it might see the changed file
    // and count it as unchanged.
    ahead->wait();
    c.after(folder, log);
    // Asks with a folder other than the one that was read. The real check below uses a second
    // reading of its own.
    EXPECT_FALSE(ahead->take(rig.root()).recorded) << "another folder's reading is never taken";
    // This reading starts after the first change, so that change is part of what it read. The
    // change made again below is the one it has to notice.
    auto again = rt::FolderReadAhead::start(folder);
    again->wait();
    c.after(folder, log);  // a second change, for the second reading
    rt::FolderRead taken = again->take(folder);
    EXPECT_EQ(taken.plan.has_value(), c.plan_taken);
    ASSERT_EQ(taken.recorded != nullptr, c.log_taken);
    if (taken.recorded) {
      EXPECT_EQ(taken.recorded->count, rig.events().size());
      // The reading remembers which plan the log belongs to: the digest the rig drove with is not
      // another plan, while one of 64 e's is.
      EXPECT_FALSE(taken.recorded->other_plan(std::string(64, 'd')));
      EXPECT_TRUE(taken.recorded->other_plan(std::string(64, 'e')));
    }
    // Only as many bytes as had been read are compared, since the changes made afterwards may
    // rightly have added to the end.
    EXPECT_EQ(file_text(folder / "events.jsonl").substr(0, read.size()), read) << "a read ahead writes nothing";
  }
}

// A line appended to the log after it was read ahead reaches the resume: the step it starts again
// runs again.
TEST(DriveRun, AResumeReadsTheLogItselfWhenItChangedAfterTheReadAhead) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}};
  ASSERT_TRUE(outcome_of(rig.drive()).ok);
  const std::filesystem::path log = rig.request.folder / "events.jsonl";
  rig.request.resume = true;
  rig.request.read_ahead = rt::FolderReadAhead::start(rig.request.folder);
  ASSERT_NE(rig.request.read_ahead, nullptr);
  // Without this wait the reading could already hold the line appended next, and the resume would
  // have no change to notice.
  rig.request.read_ahead->wait();
  append_text(log, line_of(file_text(log), "node_started"));
  EXPECT_TRUE(outcome_of(rig.drive()).ok);
  // The three starts are the first run's, the copied line and the resume's. The copied start has
  // no finish after it, so a#1 counts as still open; the two finishes are the first run's and the
  // resume's.
  EXPECT_EQ(rig.of_kind("node_started").size(), 3u) << "the recorded start of a#1 left it to run again";
  EXPECT_EQ(rig.of_kind("node_finished").size(), 2u);
}

TEST(DriveRun, StoppedReportWhileNothingStopsIsAFailureNotARestart) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}};
  int calls = 0;
  rig.run_steps->work_with = [&calls](rt::StepTask task) -> boost::asio::awaitable<rt::StepReport> {
    ++calls;
    // The last field marks the report as stopped and the third could carry a text that stops the
    // run. Nothing has asked this run to stop, so the flag must not make the step start over,
    // which the single call shows.
    co_return rt::StepReport{task.context->id, rt::new_step_failure("the node cancelled itself"), std::nullopt, true};
  };
  const RunOutcome& outcome = outcome_of(rig.drive());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(outcome.ok);
  ASSERT_EQ(outcome.failed.size(), 1u);
  EXPECT_EQ(outcome.failed[0].first, "a#1");
  auto failed = rig.of_kind("node_failed");
  ASSERT_EQ(failed.size(), 1u);
  // The stopped flag still shows in the code, while the error keeps the step's own text.
  EXPECT_EQ(failed[0].at("code").as_text(), "cancelled");
  EXPECT_EQ(failed[0].at("error").as_text(), "the node cancelled itself");
}

TEST(DriveRun, CrashedWorkFailsTheStepAndStopsTheRun) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}, {"b", "", "a"}};
  rig.run_steps->work_with = [](rt::StepTask) -> boost::asio::awaitable<rt::StepReport> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call itself, not the awaited work.
    co_return rt::StepReport{};
  };
  const RunOutcome& outcome = outcome_of(rig.drive());
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.incomplete);
  EXPECT_EQ(outcome.stopped, std::optional<std::string>("the engine failed while running a#1"));
  // A crash stops the run, so b, which waits on a, is not counted as failed. When a fails in the
  // ordinary way the run goes on and b is counted as blocked, as
  // RefusedPreparationFailsTheStepWithoutATask shows.
  ASSERT_EQ(outcome.failed.size(), 1u);
  EXPECT_EQ(outcome.failed[0], (std::pair<std::string, std::optional<std::string>>{
                                   "a#1", "the engine failed while running a#1"}));
  auto problems = rig.of_kind("problem");
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems[0].at("where").as_text(), "a#1");
  auto finished = rig.of_kind("run_finished").at(0);
  EXPECT_EQ(texts(finished.at("failed")), std::vector<std::string>{"a#1"});
  EXPECT_EQ(finished.at("incomplete"), core::JsonValue(true));
}

TEST(DriveRun, SignalBeforeArmingCancelsOnceArmed) {
  struct Case {
    const char* variable;
    const char* source;
  };
  // No variable, or a value that is not recognised, falls back to "signal". The match is
  // case-sensitive: "sdk" names the source, "SDK" does not.
  const Case cases[] = {{nullptr, "signal"}, {"sdk", "sdk"}, {"SDK", "signal"}};
  for (const Case& c : cases) {
    DriveRig rig;
    rig.steps = {{"a", "first", ""}, {"b", "", "a"}};
    rig.environment->interrupt = std::make_shared<ImmediateInterrupt>();
    rig.environment->cancel_variable = c.variable;
    bool armed = false;
    // Shows that arming still takes place although the interrupt is already there; the cancel is
    // then recorded once.
    rig.environment->on_arm = [&] { armed = true; };
    const RunOutcome& outcome = outcome_of(rig.drive());
    EXPECT_TRUE(armed);
    EXPECT_TRUE(outcome.interrupted) << c.source;
    EXPECT_FALSE(outcome.ok);
    auto cancels = rig.of_kind("cancel_requested");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].at("source").as_text(), c.source);
    auto kinds = rig.kinds();
    // A cancelled run closes its log with run_cancelled in place of run_finished, so a reader of
    // the log must accept either as the end.
    EXPECT_EQ(kinds.back(), "run_cancelled");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "run_finished"), 0);
    EXPECT_EQ(rig.of_kind("run_cancelled").at(0).at("reason").as_text(), "interrupted");
  }
}

TEST(DriveRun, UnverifiedCleanupFailsTheRunAndSavesNoReceipt) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}};
  std::vector<int> closed;
  // The first closer reports failure and the second success. Both have to be called, and the later
  // success must not cover the earlier failure.
  rig.run_steps->closers = {
      [&closed]() -> boost::asio::awaitable<bool> { closed.push_back(1); co_return false; },
      [&closed]() -> boost::asio::awaitable<bool> { closed.push_back(2); co_return true; },
  };
  // The step itself succeeded, but the drive still returns an error instead of an outcome. The log
  // is closed all the same, with ok false and the same text as its reason.
  EXPECT_EQ(error_of(rig.drive()), "node-host cleanup could not be verified");
  EXPECT_EQ(closed, (std::vector<int>{1, 2})) << "every closer is tried, once";
  auto finished = rig.of_kind("run_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].at("ok"), core::JsonValue(false));
  EXPECT_EQ(finished[0].at("stopped").as_text(), "node-host cleanup could not be verified");
  EXPECT_NE(rig.err.str().find("note: node-host cleanup could not be verified; no completion receipt was saved\n"),
            std::string::npos);
}

TEST(DriveRun, RefusedPreparationFailsTheStepWithoutATask) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}, {"b", "", "a"}};
  rig.run_steps->prepare_with = [](const core::Instance& instance)
      -> std::expected<std::shared_ptr<const rt::InstanceContext>, std::string> {
    if (instance.id == "a#1") return std::unexpected("cannot read " + std::string("/nowhere/in.png"));
    return DriveRig::prepare(instance);
  };
  // The refusal names /nowhere/in.png, and with this root the recorded reason reads "cannot read
  // in.png": the root is cut from the path before the text is kept.
  rig.run_steps->root = "/nowhere";
  const RunOutcome& outcome = outcome_of(rig.drive());
  EXPECT_FALSE(outcome.ok);
  // The outcome counts b#1 as failed because its upstream failed, but the log tells the two apart:
  // one node_failed for a#1 and one node_skipped, marked blocked, for b#1.
  ASSERT_EQ(outcome.failed.size(), 2u);
  EXPECT_EQ(outcome.failed[0].second, std::optional<std::string>("cannot read in.png"));
  EXPECT_EQ(outcome.failed[1].first, "b#1");
  auto failed = rig.of_kind("node_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].at("code").is_null());
  auto skipped = rig.of_kind("node_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].at("id").as_text(), "b#1");
  EXPECT_EQ(skipped[0].at("blocked"), core::JsonValue(true));
  // Preparation comes before the start is recorded, so a step refused there has a node_failed row
  // with no node_started before it.
  EXPECT_EQ(rig.of_kind("node_started").size(), 0u);
}

TEST(DriveRun, PreconditionsRefuseBeforeAnythingIsMade) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}};
  rt::RunWorkflow w = rig.workflow();
  core::KnownResults none;
  auto plan = rig.expand(none);
  plan->problems.push_back({"a", "it reads nothing"});
  // Only a checked plan is driven: the refusal comes before any folder is chosen.
  auto refused = rt::check_run_preconditions(*plan, false, {}, {}, rt::RunEnvironment{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the plan is refused:\na: it reads nothing");

  plan->problems.clear();
  auto checked = rt::check_run_preconditions(*plan, false, {}, {}, rt::RunEnvironment{});
  ASSERT_TRUE(checked.has_value());
  // The checked plan refers to the caller's graph and holds no copy, so the graph must outlive it.
  EXPECT_EQ(&checked->graph(), &*plan);
  // Passing the checks is not enough to drive: with no digest given the run is refused, and still
  // before its folder is made.
  EXPECT_EQ(error_of(rt::drive_run(rig.services, *checked, std::nullopt, w, rig.request)),
            "the plan has no digest: an input holds a value only a run produces");
  EXPECT_FALSE(std::filesystem::exists(rig.request.folder));
}

TEST(RunPreconditions, MissingProgramsByNameWithTheirSteps) {
  core::ExpandedGraph plan;
  auto spec = std::make_shared<core::NodeSpec>();
  // The version bound is not part of the program's name: "ffmpeg>=6" is looked up and reported as
  // ffmpeg. For the variable the name is put in capitals and the hyphen becomes an underscore, so
  // yt-dlp gives YT_DLP.
  spec->tools = {"ffmpeg>=6", "magick", "yt-dlp"};
  auto type = std::make_shared<core::NodeType>();
  type->spec = spec;
  // b#1 goes in before a#1, and the message lists them that way: steps appear in the graph's
  // order, not sorted by name.
  for (const char* id : {"b#1", "a#1"}) {
    core::Instance i;
    i.id = id;
    i.node_type = type;
    plan.instances.insert_or_assign(id, i);
  }
  // Only magick is installed.
  struct Found final : rt::RunEnvironment {
    bool find_program(std::string_view name) const override { return name == "magick"; }
  } found;
  // The run is not live here, and the programs are required all the same; only the provider keys
  // depend on that flag.
  auto checked = rt::check_run_preconditions(plan, false, {}, {}, found);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message,
            "a program the run needs is not installed:\n"
            "ffmpeg (for b#1, a#1): install it, or set VELTO_ZU_TOOL_FFMPEG\n"
            "yt-dlp (for b#1, a#1): install it, or set VELTO_ZU_TOOL_YT_DLP");
  // Instances that are done need nothing.
  for (auto it = plan.instances.begin(); it != plan.instances.end(); ++it) it.value().state = core::InstanceState::Done;
  EXPECT_TRUE(rt::check_run_preconditions(plan, false, {}, {}, found).has_value());
}

TEST(RunPreconditions, MissingKeysByVariableWithTheirSteps) {
  core::ExpandedGraph plan;
  plan.ceiling = core::Usd{1000000};
  // The routes differ in their provider alone, so whether an instance needs a key turns on
  // provider, state and cache.
  auto routed = [](std::string provider) {
    auto route = std::make_shared<core::Route>();
    route->capability = "image.generate";
    route->model = "m";
    route->provider = std::move(provider);
    return core::BoundRoute{route, "f"};
  };
  // (id, declared step, provider, state)
  const std::tuple<const char*, const char*, const char*, core::InstanceState> instances[] = {
      {"draw['0']#1", "draw", "openai", core::InstanceState::Planned},
      {"draw['1']#1", "draw", "openai", core::InstanceState::Maybe},
      {"script#1", "script", "nq", core::InstanceState::Planned},
      {"cut#1", "cut", "fal", core::InstanceState::Planned},
      {"done#1", "done", "tripo", core::InstanceState::Done},
      {"kept#1", "kept", "elevenlabs", core::InstanceState::Planned},
  };
  // Three rows drop out: script's provider has no missing key, done#1 is finished and kept#1 is
  // cached. The two draw instances fold into one declared step, which leaves FAL_KEY for cut and
  // OPENAI_API_KEY for draw.
  for (const auto& [id, step, provider, state] : instances) {
    core::Instance i;
    i.id = id;
    i.step = step;
    i.state = state;
    i.routes.insert_or_assign("image.generate", routed(provider));
    plan.instances.insert_or_assign(id, i);
  }
  // Its provider's key is missing too, but a cached result needs no call, so the message must not
  // name that key.
  plan.cached.insert("kept#1");
  const rt::MissingKeys missing = {{"openai", "OPENAI_API_KEY"}, {"fal", "FAL_KEY"}, {"tripo", "TRIPO_API_KEY"},
                                   {"elevenlabs", "ELEVENLABS_API_KEY"}};
  auto checked = rt::check_run_preconditions(plan, true, {}, missing, rt::RunEnvironment{});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message,
            "a live run needs a provider key that is not set:\n"
            "FAL_KEY (for cut): set it in the environment or in .env\n"
            "OPENAI_API_KEY (for draw): set it in the environment or in .env");
  // A run that makes no paid call needs no key.
  EXPECT_TRUE(rt::check_run_preconditions(plan, false, {}, missing, rt::RunEnvironment{}).has_value());
  // The one missing key belongs to the provider of done#1, which will not run again, so even a
  // live run passes.
  EXPECT_TRUE(rt::check_run_preconditions(plan, true, {}, {{"tripo", "TRIPO_API_KEY"}}, rt::RunEnvironment{}).has_value());
}

TEST(PlaceFile, PlacesTwiceAndWordsFailures) {
  DriveRig rig;
  auto stored = rt::store_bytes(rig.store(), "picture bytes");
  ASSERT_TRUE(stored.has_value());
  auto folder = rig.root() / "run";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(rt::place_file(rig.store(), folder, "run", "outputs/a.png", stored->digest).has_value());
  // Placing the same file again must succeed although it is already there, and the content is
  // checked only after this second time.
  EXPECT_TRUE(rt::place_file(rig.store(), folder, "run", "outputs/a.png", stored->digest).has_value());
  std::ifstream in(folder / "outputs" / "a.png");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "picture bytes");
  // Nothing was stored under 64 f's. The message must begin with the place that was asked for; the
  // reason after it is left open.
  auto missing = rt::place_file(rig.store(), folder, "run", "outputs/b.png", std::string(64, 'f'));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("cannot place run/outputs/b.png: ", 0), 0u) << missing.error();
  // A place that climbs out of the folder is refused even though its digest is stored. The label
  // ends in a slash here and the message still shows just one, as it does for the label "run".
  auto outside = rt::place_file(rig.store(), folder, "run/", "../x.png", stored->digest);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), "cannot place run/../x.png: ../x.png is not a place inside a run folder");
}

}  // namespace
}  // namespace zu::testing

namespace zu::testing {
namespace {

TEST(PlanTimeSteps, RunOnTheRuntimeOutsideAnyRun) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}, {"b", "second", ""}};
  auto services = rt::new_planning_call_services(rig.services.calls, "0123456789abcdef",
                                                 std::make_shared<rt::SteadyCallClock>());
  std::vector<std::string> prepared;
  // Notes each id it is asked for, which shows later that each step was prepared once and in the
  // order of the calls, and refuses b#1.
  rt::StepPreparer prepare = [&prepared](const core::Instance& instance)
      -> std::expected<std::shared_ptr<const rt::InstanceContext>, std::string> {
    prepared.push_back(instance.id);
    if (instance.id == "b#1") return std::unexpected(std::string("b#1 cannot run yet: it waits on x#1"));
    return DriveRig::prepare(instance);
  };
  rt::RuntimePlanTimeRunner runner(rig.services.runtime, services, prepare, {});
  core::KnownResults none;
  auto graph = rig.expand(none);
  core::PlanningRequest request;
  auto a = runner.run_plan_time_step(graph->instances.at("a#1"), request);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a->outcome, core::ResultOutcome::Succeeded);
  EXPECT_EQ(a->outputs.at("value").as_text(), "first");
  auto b = runner.run_plan_time_step(graph->instances.at("b#1"), request);
  // A refused preparation is a failed result carrying the refusal's text, not an error of the
  // runner, so callers have to check failed() as well as has_value().
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->failed());
  EXPECT_EQ(b->message, std::optional<std::string>("b#1 cannot run yet: it waits on x#1"));
  EXPECT_EQ(prepared, (std::vector<std::string>{"a#1", "b#1"}));
  EXPECT_FALSE(services->stop.raised()) << "planning's own stop signal is left alone";
  EXPECT_FALSE(std::filesystem::exists(rig.request.folder)) << "no run folder";
  // Never from a worker: with every worker blocked the step could not run.
  auto on_worker = rt::testing::run_on(rig.services.runtime, [&]() -> boost::asio::awaitable<bool> {
    // The same step succeeded from the test's own thread above, so being on a worker is the only
    // reason for the refusal here.
    co_return runner.run_plan_time_step(graph->instances.at("a#1"), request).has_value();
  });
  EXPECT_FALSE(on_worker);
}

}  // namespace
}  // namespace zu::testing

namespace zu::testing {
namespace {

TEST(DriveRunControl, ACancelFromTheControlClientEndsTheRunCancelledWithAReceipt) {
  DriveRig rig;
  ScratchFolder base;
  rig.steps = {{"a", "first", ""}, {"b", "", "a"}};
  rig.environment->control_base = base.path();
  // Written by the step on the runtime and read by the client thread, so it has to be atomic.
  std::atomic<bool> started{false};
  rig.run_steps->work_with = [&started](rt::StepTask task) -> boost::asio::awaitable<rt::StepReport> {
    started = true;
    // The step ends only when the run is stopped, so the run cannot finish before the client's
    // cancel arrives.
    auto stop = rt::wait_stopped(task.run_stop);
    co_await std::move(stop);
    co_return rt::StepReport{task.context->id, rt::new_step_failure("cancelled"), std::nullopt, true};
  };
  rt::ControlResult answer;
  // drive() blocks until the run is over, so the cancel has to come from another thread. It waits
  // for the step to start, so that it meets a run at work, and it uses the same base folder as the
  // run to find it.
  std::thread client([&] {
    ASSERT_TRUE(rt::testing::eventually([&] { return started.load(); }));
    answer = rt::control_cancel(rig.request.folder, std::nullopt, true, std::chrono::seconds(20), "cli",
                                std::chrono::steady_clock::now(), base.path());
  });
  const RunOutcome& outcome = outcome_of(rig.drive());
  // The answer is written on the client thread, so it may be read only after the join.
  client.join();
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_NE(rig.err.str().find("control   available\n"), std::string::npos) << rig.err.str();
  auto cancels = rig.of_kind("cancel_requested");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].at("source").as_text(), "cli");
  EXPECT_EQ(rig.kinds().back(), "run_cancelled");
  EXPECT_EQ(rig.of_kind("node_failed").size(), 0u) << "a step the run's stop ended records nothing";
  EXPECT_EQ(answer.request_status, "accepted") << answer.message.value_or("");
  EXPECT_EQ(answer.recorded_state, "cancelled");
  EXPECT_EQ(answer.cleanup, "complete") << "the receipt was saved and verified";
}

}  // namespace
}  // namespace zu::testing

namespace zu::testing {
namespace {

// The run folder's log on a disk that fills at the first `problem`: that line is refused as a full
// disk refuses it, every other line is written.
class SinkFullAtAProblem final : public rt::EventSink {
 public:
  explicit SinkFullAtAProblem(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::app) {}
  std::error_code write_all(std::string_view bytes) override {
    // The line is refused before any byte of it reaches the file. The system category gives this
    // code the text "No space left on device", which the test looks for in the run's error.
    if (bytes.find("\"event\":\"problem\"") != std::string_view::npos) return {ENOSPC, std::system_category()};
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return {};
  }
  std::error_code flush() override {
    out_.flush();
    return {};
  }
  // Reports success and changes nothing; a refused line has left no bytes behind that would have
  // to be cut off.
  std::error_code set_length(std::uint64_t) override { return {}; }

 private:
  std::ofstream out_;
};

// Never ends on its own: the stand-in answerer that outlives every step.
boost::asio::awaitable<void> stand_in_that_stays() {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
  // as_tuple hands back a cancelled wait as a value and not as an exception, so the coroutine ends
  // quietly when it is cancelled.
  auto [failure] = co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)failure;
}

// Two reports reach the loop together, and handling the first fails (its `problem` cannot be written):
// the second step still counts as reported, so the run ends instead of waiting for it for ever.
TEST(DriveRun, AFailedAppendAmongReportsTakenTogetherEndsTheRun) {
  DriveRig rig;
  rig.steps = {{"a", "first", ""}, {"b", "second", ""}, {"c", "third", ""}};
  rig.environment->log_opener = [](const std::filesystem::path& path, std::string_view invocation, std::string_view plan)
      -> std::expected<std::shared_ptr<rt::EventLog>, std::error_code> {
    // Opening a file for writing does not create its folder, so the folder has to exist before the
    // sink opens the log.
    std::filesystem::create_directories(path.parent_path());
    return std::make_shared<rt::EventLog>(std::make_unique<SinkFullAtAProblem>(path), 0, std::string(invocation),
                                          std::string(plan));
  };
  rig.run_steps->stand_in_exit = [] { return stand_in_that_stays(); };

  // Guards of the run's admission tell when a step's report is on the run channel: a step task
  // releases its guard right after sending.
  rt::StopSignal release_a, release_b;
  std::mutex m;
  // A weak pointer adds nothing to use_count, so the test does not disturb the number it watches.
  // Until a has started it is empty and the count is 0. The mutex is there because steps and
  // preparation may be on different threads.
  std::weak_ptr<rt::RunAdmission> admission;
  auto held = [&] {
    std::lock_guard lock(m);
    return admission.use_count();
  };
  rig.run_steps->work_with = [&](rt::StepTask task) -> boost::asio::awaitable<rt::StepReport> {
    const std::string id = task.context->id;
    if (id == "a#1") {
      {
        std::lock_guard lock(m);
        admission = task.services->admission;
      }
      co_await rt::wait_stopped(release_a);
      // The third field asks for the whole run to stop. Handling it writes a problem row, which is
      // the very line the sink refuses; b's report below has no such text.
      co_return rt::StepReport{id, rt::new_step_failure("a broke"), std::string("a stops the run"), false};
    }
    if (id == "b#1") {
      co_await rt::wait_stopped(release_b);
      co_return rt::StepReport{id, rt::new_step_failure("b broke"), std::nullopt, false};
    }
    co_await rt::wait_stopped(task.run_stop);
    co_return rt::StepReport{id, rt::new_step_failure("cancelled"), std::nullopt, true};
  };
  // Both steps are let go from within c's preparation, so their reports are already waiting
  // together when the run gets back to taking them.
  rig.run_steps->prepare_with = [&](const core::Instance& instance) {
    if (instance.id == "c#1") {
      EXPECT_TRUE(rt::testing::eventually([&] { return held() > 0; })) << "a started";
      // Taken before either release, so only the drop matters and not the number itself: from 5,
      // say, a's report shows as 4 and b's as 3. Waiting for a before raising b also fixes the
      // order in which they arrive.
      const long all = held();  // a's, b's and c's guards among them
      release_a.raise();
      EXPECT_TRUE(rt::testing::eventually([&] { return held() == all - 1; })) << "a reported";
      release_b.raise();
      EXPECT_TRUE(rt::testing::eventually([&] { return held() == all - 2; })) << "b reported";
    }
    return DriveRig::prepare(instance);
  };

  // Driven on another thread, so that a run which never ends can be noticed here after a minute.
  auto driven = std::async(std::launch::async, [&] { return rig.drive(); });
  if (driven.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the run still waits for a step whose report it already took";
    // The destructor of a future from std::async waits for its thread, so leaving the test
    // normally would hang as well; only ending the process gets out.
    std::abort();
  }
  std::string error = error_of(driven.get());
  EXPECT_NE(error.find("events.jsonl: No space left on device"), std::string::npos) << error;
  // The sink refuses only problem rows, so the closing row can still be written after the failure,
  // and it is what shows whether b was counted.
  auto finished = rig.of_kind("run_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].at("ok"), core::JsonValue(false));
  EXPECT_EQ(texts(finished[0].at("failed")), (std::vector<std::string>{"a#1", "b#1"}))
      << "b's report, taken with a's, still counts";
}

}  // namespace
}  // namespace zu::testing
