// The run-folder lookups of the verbs: the events and the plan document with their error texts, and
// the JSON getters.

#include <gtest/gtest.h>

#include "cli/print/run_lookups.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Checks what the run-folder lookups return for absent, damaged and complete files in scratch
// folders. read_run_events and read_plan_document take the folder to read and, separately, the
// text that stands for it in errors, so the expected messages hold no scratch path. error_of
// reduces an events result to one string, its message or "ok". The JSON getters are checked on the
// records read and on small values of their own.
std::string error_of(const core::Result<std::vector<core::JsonValue>>& r) { return r ? "ok" : r.error().message; }

TEST(ReadRunEvents, WordsItsErrorsWithTheFolderAsShown) {
  ScratchDir dir;
  fs::create_directories(dir / "empty");
  // The last argument says whether the log is required: with false a missing one gives an empty
  // list, with true an error.
  EXPECT_EQ(read_run_events(dir / "empty", "runs/x/", false)->size(), 0u);
  EXPECT_EQ(error_of(read_run_events(dir / "empty", "runs/x/", true)), "runs/x/events.jsonl: no such file");
  // A shown folder of "/" or "" leaves just the file name, with no leading slash.
  EXPECT_EQ(error_of(read_run_events(dir / "empty", "/", true)), "events.jsonl: no such file");
  EXPECT_EQ(error_of(read_run_events(dir / "empty", "", true)), "events.jsonl: no such file");

  // Passing false excuses only an absent log; a folder of that name is still an error.
  fs::create_directories(dir / "folder/events.jsonl");
  EXPECT_EQ(error_of(read_run_events(dir / "folder", "runs/y", false)), "runs/y/events.jsonl: not a file");

  // The second record breaks off inside a string and has no newline. It is dropped without an
  // error, which leaves one record.
  testing::put_file(dir / "run/events.jsonl", "{\"event\":\"run_started\"}\n{\"event\":\"torn");
  auto records = read_run_events(dir / "run", "run", true);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(json_get_event((*records)[0]), "run_started");

  // A link in the log's place is no log, even to one: the run's own state is never read through links.
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "run/events.jsonl", dir / "linked/events.jsonl");
  EXPECT_EQ(error_of(read_run_events(dir / "linked", "linked", true)), "linked/events.jsonl: not a file");
}

TEST(ReadPlanDocument, EveryFaultIsOneMessage) {
  struct Case {
    std::optional<std::string> plan;
    bool ok;
  };
  // Members beyond those needed, such as x, are accepted and stay readable in the result. The id
  // must be text, so 7 fails as a missing id does, and a \xff byte fails although the structure
  // around it is well formed.
  const std::vector<Case> cases = {
      {R"({"kind":"zu-graph-v1","workflow":{"id":"hero"},"x":1})", true},
      {std::nullopt, false},
      {R"({"kind":"zu-graph-v2","workflow":{"id":"hero"}})", false},
      {R"({"kind":"zu-graph-v1","workflow":{}})", false},
      {R"({"kind":"zu-graph-v1","workflow":{"id":7}})", false},
      {R"({"kind":"zu-graph-v1"})", false},
      {"{\"kind\":\"zu-graph-v1\",\"workflow\":{\"id\":\"\xff\"}}", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan.value_or("(none)"));
    ScratchDir dir;
    if (c.plan) testing::put_file(dir / "plan.json", *c.plan);
    auto plan = read_plan_document(dir.path(), "runs/x");
    if (c.ok) {
      ASSERT_TRUE(plan.has_value());
      EXPECT_EQ(json_get_workflow_id(*plan), "hero");
      EXPECT_NE(plan->find("x"), nullptr);
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message, "runs/x is not a run folder");
    }
  }
}

TEST(JsonGetters, TextMembersOnly) {
  auto v = core::parse_json(R"({"event":"call","n":3,"workflow":{"id":4}})");
  EXPECT_EQ(json_get_str(*v, "event"), "call");
  EXPECT_EQ(json_get_str(*v, "n"), std::nullopt);
  EXPECT_EQ(json_get_str(*v, "missing"), std::nullopt);
  // A value that is not an object has no members, so the getter answers nullopt.
  // json_get_workflow_id differs in giving an empty string when there is no text id.
  EXPECT_EQ(json_get_str(core::JsonValue("event"), "event"), std::nullopt);
  EXPECT_EQ(json_get_workflow_id(*v), "");
  EXPECT_EQ(json_get_workflow_id(core::JsonValue(1)), "");
  EXPECT_EQ(json_get_event(core::JsonValue(core::JsonList{})), std::nullopt);
}

}  // namespace
}  // namespace zu::cli
