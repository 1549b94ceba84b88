// The inspect report's step objects, file objects and state count texts.

#include <gtest/gtest.h>

#include "cli/verbs/inspect/inspect_report.hpp"

namespace zu::cli {
namespace {

// Compares the JSON built for steps and files as compact text, so that member order counts as well
// as content, and checks the wording and order of the state counts.
std::string compact(const std::vector<core::JsonValue>& values) { return core::compact_json(core::JsonList(values)); }

TEST(InspectReport, StepObjectsCarryOptionalMembersOnlyWhenPresentAndInOrder) {
  const std::string d(64, 'a');
  struct Case {
    InspectStep step;
    std::string json;
  };
  // An unset optional leaves its member out, while s2's error, set to an empty string, is still
  // written. files appears even when empty and keeps the given order, b.png before a.png. The size
  // 1099511627776 is 2 to the power 40, too large for 32 bits.
  const std::vector<Case> cases = {
      {{"s1", "draw", "pending", {}, {}, {}, {}}, R"({"id":"s1","path":"draw","state":"pending","files":[]})"},
      {{"s2", "draw", "failed", std::string(), {}, {}, {}},
       R"({"id":"s2","path":"draw","state":"failed","error":"","files":[]})"},
      {{"s3", "e['a'].b", "waiting", "why", "miss", "job", {}},
       R"({"id":"s3","path":"e['a'].b","state":"waiting","error":"why","cache":"miss","waiting_for":"job","files":[]})"},
      {{"s4", "draw", "succeeded", {}, "hit", {}, {{"files/b.png", d, 1099511627776u}, {"files/a.png", d, 0}}},
       R"({"id":"s4","path":"draw","state":"succeeded","cache":"hit","files":[{"path":"files/b.png","digest":")" + d +
           R"(","size":1099511627776},{"path":"files/a.png","digest":")" + d + R"(","size":0}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(inspect_step_objects({c.step})), "[" + c.json + "]") << c.step.id;
  EXPECT_EQ(compact(inspect_step_objects({cases[0].step, cases[1].step})),
            "[" + cases[0].json + "," + cases[1].json + "]");
  EXPECT_TRUE(inspect_step_objects({}).empty());
  const auto objects = inspect_file_objects({{"files/x", "d", 7}});
  ASSERT_EQ(objects.size(), 1u);
  // Sizes must be stored as unsigned integers, not as floating-point numbers.
  EXPECT_TRUE(objects[0].find("size")->is_u64());
}

TEST(InspectReport, StateCountTextsFollowTheWordOrder) {
  EXPECT_EQ(state_count_texts({{"succeeded", 3}, {"failed", 1}}), (std::vector<std::string>{"1 failed", "3 succeeded"}));
  // The order is alphabetical by state, regardless of input order or count: 10 pending comes
  // before 1 running.
  EXPECT_EQ(state_count_texts({{"waiting", 2}, {"pending", 10}, {"running", 1}, {"skipped", 4}}),
            (std::vector<std::string>{"10 pending", "1 running", "4 skipped", "2 waiting"}));
  EXPECT_TRUE(state_count_texts({}).empty());
}

}  // namespace
}  // namespace zu::cli
