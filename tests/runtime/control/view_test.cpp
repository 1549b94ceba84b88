// The control view of a run folder: the plan identity and the control events of the last invocation.

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "runtime/control/control_view.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using testing::event_line;

const std::string kOne = "1111111111111111", kTwo = "2222222222222222";

class ControlViewTest : public ::testing::Test {
 protected:
  void SetUp() override { tree_.write("run/plan.json", testing::plan_text()); }
  fs::path folder() const { return tree_ / "run"; }
  void events(std::string_view text) const { tree_.write("run/events.jsonl", text); }
  core::testing::TempTree tree_;
};

TEST_F(ControlViewTest, APlanWithoutEventsIsPlanned) {
  auto view = read_control_view(folder());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->canonical_folder, fs::canonical(folder()));
  EXPECT_EQ(view->folder_digest, core::sha256_hex(fs::canonical(folder()).string()));
  EXPECT_EQ(view->plan, testing::kPlan);
  EXPECT_EQ(view->fold.recorded_state, "planned");
  EXPECT_EQ(view->fold.target_invocation_id, std::nullopt);
}

TEST_F(ControlViewTest, FollowsTheLastInvocation) {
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
  tree_.write("run/events.jsonl", testing::read_file(folder() / "events.jsonl").substr(0, 0) +
                                      event_line("run_started", kTwo) + event_line("run_finished", kTwo, R"("ok":"yes")"));
  ASSERT_TRUE(refresh_control_view(*view));
  EXPECT_EQ(view->fold.recorded_state, "failed");  // ok that is not the boolean true
  ASSERT_TRUE(view->fold.terminal_record);
  events("not json\n");
  EXPECT_FALSE(refresh_control_view(*view));
  EXPECT_EQ(view->fold.recorded_state, "failed");  // left as it was
}

TEST_F(ControlViewTest, BadEvidenceIsRefusedWithItsSentence) {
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
    events(event_line("run_started", kOne) + text);
    auto view = read_control_view(folder());
    ASSERT_FALSE(view) << text;
    EXPECT_EQ(view.error(), failure) << text;
  }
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
  fs::remove(folder() / "plan.json");
  EXPECT_EQ(read_control_view(folder()).error(), (ControlFailure{"invalid_target", "the selected run evidence cannot be read"}));
  fs::create_symlink(tree_ / "elsewhere.json", folder() / "plan.json");
  EXPECT_EQ(read_control_view(folder()).error(),
            (ControlFailure{"invalid_target", "the selected run evidence is not a bounded regular file"}));
  EXPECT_EQ(read_run_evidence(tree_ / "elsewhere.json", 10, false).error(),
            (ControlFailure{"invalid_target", "the selected run evidence is not a bounded regular file"}));
  EXPECT_EQ(read_run_evidence(tree_ / "none", 10, true), std::string());
}

}  // namespace
}  // namespace zu::runtime
