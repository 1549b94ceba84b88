// The control view of a run folder: the plan identity and the control events of the last invocation.

#include <gtest/gtest.h>

#include <fstream>

#include "control_fixture.hpp"
#include "runtime/control/control_view.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using testing::event_line;

// Drives read_control_view and refresh_control_view against a run folder in a temporary tree,
// writing plan.json and events.jsonl and then checking the fold, the read mark or the exact
// failure. A view comes first from a read and is then passed to a refresh, which changes it in
// place. The fold reports on one target invocation, so the logs mix records of two ids; where both
// appear, kTwo is the one that started later.
const std::string kOne = "1111111111111111", kTwo = "2222222222222222";

class ControlViewTest : public ::testing::Test {
 protected:
  // Gives each test a valid plan and no event log; a test that needs a bad plan overwrites or
  // removes this one.
  void SetUp() override { tree_.write("run/plan.json", testing::plan_text()); }
  fs::path folder() const { return tree_ / "run"; }
  // The text becomes the whole log. The long-log cases depend on this, since they expect read.end
  // to equal the size of the text just written.
  void events(std::string_view text) const { tree_.write("run/events.jsonl", text); }
  core::testing::TempTree tree_;
};

TEST_F(ControlViewTest, APlanWithoutEventsIsPlanned) {
  auto view = read_control_view(folder());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->canonical_folder, fs::canonical(folder()));
  // The digest is taken over the text of the canonical path, not over what the folder holds.
  EXPECT_EQ(view->folder_digest, core::sha256_hex(fs::canonical(folder()).string()));
  EXPECT_EQ(view->plan, testing::kPlan);
  EXPECT_EQ(view->fold.recorded_state, "planned");
  // Without a run_started record there is no invocation to target, so the id stays empty rather
  // than becoming an empty string.
  EXPECT_EQ(view->fold.target_invocation_id, std::nullopt);
}

TEST_F(ControlViewTest, FollowsTheLastInvocation) {
  // kOne finishes with ok true, but the later run_started of kTwo moves the target, so that
  // success must not show. The last record is cut to 40 bytes and has no newline, so kTwo counts
  // as unfinished with no terminal record.
  events(event_line("run_started", kOne) + event_line("node_started", kOne) +
         event_line("run_finished", kOne, R"("ok":true)") + event_line("run_started", kTwo) +
         event_line("cancel_requested", kOne) + event_line("cancel_requested", kTwo) +
         event_line("run_finished", kTwo, R"("ok":true)").substr(0, 40));  // still being written
  auto view = read_control_view(folder());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->fold.target_invocation_id, kTwo);
  EXPECT_EQ(view->fold.recorded_state, "unfinished");
  EXPECT_EQ(view->fold.terminal_record, std::nullopt);
  EXPECT_TRUE(view->fold.cancel_requested);
  // The new log holds two whole records where the old one held six, so the refresh has to fold a
  // replaced log and not just an appended one.
  tree_.write("run/events.jsonl", testing::read_file(folder() / "events.jsonl").substr(0, 0) +
                                      event_line("run_started", kTwo) + event_line("run_finished", kTwo, R"("ok":"yes")"));
  ASSERT_TRUE(refresh_control_view(*view));
  EXPECT_EQ(view->fold.recorded_state, "failed");  // ok that is not the boolean true
  ASSERT_TRUE(view->fold.terminal_record);
  // The newline makes this a complete line, so it is refused instead of being left to wait like a
  // torn one.
  events("not json\n");
  EXPECT_FALSE(refresh_control_view(*view));
  EXPECT_EQ(view->fold.recorded_state, "failed");  // left as it was
}

TEST_F(ControlViewTest, BadEvidenceIsRefusedWithItsSentence) {
  // Some rows fix the order of the checks. The v2 row lacks an invocation id and a plan yet
  // reports the version, so the kind is judged before the rest of the envelope. The last row also
  // has an incomplete envelope, but its invalid UTF-8 byte makes it unreadable first. The others
  // break one envelope rule each: another plan, upper-case hex in the id, an empty event name, and
  // an offset that is negative or fractional.
  const std::pair<std::string, ControlFailure> cases[] = {
      {event_line("run_started", kOne).substr(0, 30) + "\n", {"invalid_target", "the selected run has unreadable events"}},
      {"[1]\n", {"invalid_target", "the selected run has unreadable events"}},
      {R"({"kind":"zu-run-events-v2","event":"run_started"})" "\n", {"unsupported_version", "the run event version is unsupported"}},
      {event_line("run_started", kOne, "", std::string(64, 'b')), {"invalid_target", "the selected run event envelope is invalid"}},
      {event_line("run_started", "ABCDEF0123456789"), {"invalid_target", "the selected run event envelope is invalid"}},
      {event_line("", kOne), {"invalid_target", "the selected run event envelope is invalid"}},
      {R"({"kind":"zu-run-events-v1","event":"x","invocation_id":"1111111111111111","offset_ms":-1,"plan":")" + testing::kPlan + "\"}\n",
       {"invalid_target", "the selected run event envelope is invalid"}},
      {R"({"kind":"zu-run-events-v1","event":"x","invocation_id":"1111111111111111","offset_ms":1.5,"plan":")" + testing::kPlan + "\"}\n",
       {"invalid_target", "the selected run event envelope is invalid"}},
      {"{\"kind\":\"zu-run-events-v1\",\"event\":\"\xff\"}\n", {"invalid_target", "the selected run has unreadable events"}},
  };
  for (const auto& [text, failure] : cases) {
    // A valid first record precedes the bad line, so the refusal can only come from the line under
    // test.
    events(event_line("run_started", kOne) + text);
    auto view = read_control_view(folder());
    ASSERT_FALSE(view) << text;
    EXPECT_EQ(view.error(), failure) << text;
  }
}

TEST_F(ControlViewTest, ALongLogIsReadFromItsEndAsFarAsItsInvocationBegins) {
  // Lines of an event control does not read, enough to reach well past the checked tail.
  std::string filler;
  // Adds lines until the filler is at least 2 MiB longer than the checked tail, so whatever stands
  // before one filler lies outside that tail.
  while (filler.size() < kEventsCheckedTail + (2u << 20))
    filler += event_line("node_finished", kTwo, R"("text":")" + std::string(200, 'x') + "\"");
  // Cut JSON with a newline after it: a complete but damaged line, unlike a torn last line.
  const std::string cut_line = event_line("node_finished", kTwo).substr(0, 30) + "\n";
  // The position of the damage decides the result. Before the last run_started it is not reached;
  // after it but ahead of the tail it is tolerated; inside the tail it is refused. Two checks
  // still hold far behind the tail: the envelope of the invocation's first record, and the length
  // limit, which a line of kEventLineLimit bytes plus its newline breaks.
  struct {
    std::string name, log;
    // Empty means the log must be readable; otherwise both the code and the sentence must match.
    std::optional<ControlFailure> failure;
    bool cancel_seen = false;
  } cases[] = {
      {"a cancel far behind the tail",
       event_line("run_started", kOne) + event_line("run_finished", kOne, R"("ok":true)") +
           event_line("run_started", kTwo) + filler + event_line("cancel_requested", kTwo) + filler,
       std::nullopt, true},
      {"an earlier invocation's damage is not read",
       event_line("run_started", kOne) + cut_line + event_line("run_started", kTwo) + filler, std::nullopt},
      {"damage between is only measured", event_line("run_started", kTwo) + cut_line + filler, std::nullopt},
      {"a first record of another plan", event_line("run_started", kOne, "", std::string(64, 'b')) + filler,
       ControlFailure{"invalid_target", "the selected run event envelope is invalid"}},
      {"damage within the tail", event_line("run_started", kTwo) + filler + cut_line,
       ControlFailure{"invalid_target", "the selected run has unreadable events"}},
      {"a line over the limit",
       event_line("run_started", kTwo) + std::string(kEventLineLimit, 'x') + "\n" + filler,
       ControlFailure{"invalid_target", "a run event exceeds the bounded read limit"}},
  };
  for (const auto& c : cases) {
    events(c.log);
    auto view = read_control_view(folder());
    if (c.failure) {
      ASSERT_FALSE(view) << c.name;
      EXPECT_EQ(view.error(), *c.failure) << c.name;
      continue;
    }
    ASSERT_TRUE(view) << c.name << ": " << view.error().message;
    EXPECT_EQ(view->fold.target_invocation_id, kTwo) << c.name;
    EXPECT_EQ(view->fold.recorded_state, "unfinished") << c.name;
    EXPECT_EQ(view->fold.cancel_requested, c.cancel_seen) << c.name;
    // These logs end in a newline, so the mark must reach the last byte, even though damaged
    // stretches in between were not parsed.
    EXPECT_EQ(view->read.end, c.log.size()) << c.name;
  }
}

TEST_F(ControlViewTest, ARefreshReadsOnWhereTheLastReadEnded) {
  events(event_line("run_started", kOne) + event_line("node_started", kOne));
  auto view = read_control_view(folder());
  ASSERT_TRUE(view);
  // A copy, because the refresh below moves view->read itself.
  const EventsReadMark first = view->read;
  // Damage before the mark is not read again; what was appended is.
  std::string log = testing::read_file(folder() / "events.jsonl");
  // Opening for both reading and writing keeps the content and the inode; opening for output alone
  // would truncate the file.
  std::fstream file(folder() / "events.jsonl", std::ios::in | std::ios::out | std::ios::binary);
  // Overwrites two bytes inside the first line without changing its length, so the old mark still
  // falls on a line boundary. A reader starting again from the top would fail here.
  file.seekp(2);
  file << "##";
  file.seekp(0, std::ios::end);
  file << event_line("cancel_requested", kOne) << event_line("run_cancelled", kOne).substr(0, 20);
  // Closing pushes the buffered bytes to the file before the refresh looks at it.
  file.close();
  ASSERT_TRUE(refresh_control_view(*view));
  EXPECT_TRUE(view->fold.cancel_requested);
  EXPECT_EQ(view->read.end, first.end + event_line("cancel_requested", kOne).size());  // the torn line waits
  EXPECT_EQ(view->read.inode, first.inode);
  // A log put in place anew is read whole.
  tree_.write("elsewhere.jsonl", log + event_line("run_finished", kOne, R"("ok":true)"));
  // The rename puts a different inode under the same name. Its text was saved before the two bytes
  // were damaged, so a whole read succeeds.
  fs::rename(tree_ / "elsewhere.jsonl", folder() / "events.jsonl");
  ASSERT_TRUE(refresh_control_view(*view));
  EXPECT_EQ(view->fold.recorded_state, "succeeded");
  EXPECT_NE(view->read.inode, first.inode);
}

TEST_F(ControlViewTest, PlansAndFilesOfTheWrongForm) {
  const std::pair<std::string, ControlFailure> plans[] = {
      {"{", {"invalid_target", "the selected run has no readable plan"}},
      {R"({"kind":"zu-graph-v2","plan":")" + testing::kPlan + "\"}",
       {"unsupported_version", "the selected folder does not hold a supported ZU run plan"}},
      {R"({"kind":"zu-graph-v1","plan":"abc"})", {"invalid_target", "the selected run has no valid plan identity"}},
  };
  for (const auto& [text, failure] : plans) {
    tree_.write("run/plan.json", text);
    EXPECT_EQ(read_control_view(folder()).error(), failure) << text;
  }
  tree_.write("elsewhere.json", testing::plan_text());
  // The plan must go first, as create_symlink fails when the name is taken. The link then points
  // at a valid plan, so its refusal is about the link and not the content.
  fs::remove(folder() / "plan.json");
  EXPECT_EQ(read_control_view(folder()).error(), (ControlFailure{"invalid_target", "the selected run evidence cannot be read"}));
  fs::create_symlink(tree_ / "elsewhere.json", folder() / "plan.json");
  EXPECT_EQ(read_control_view(folder()).error(),
            (ControlFailure{"invalid_target", "the selected run evidence is not a bounded regular file"}));
  // The second argument is the size bound: the plan text is longer than 10 bytes, so a regular
  // file is refused too.
  EXPECT_EQ(read_run_evidence(tree_ / "elsewhere.json", 10, false).error(),
            (ControlFailure{"invalid_target", "the selected run evidence is not a bounded regular file"}));
  // With the last argument true, a missing file reads as empty text instead of failing as the
  // missing plan did above.
  EXPECT_EQ(read_run_evidence(tree_ / "none", 10, true), std::string());
}

}  // namespace
}  // namespace zu::runtime
