/*
 * Checks the reads behind the viewer's API against run folders written to disk. A folder is filled
 * first, then a snapshot function made here is handed to the layout and view loaders, which must
 * report the cursor that function chose and pass its errors on. Artifact reads take the folder
 * alone, and the query and document tests need no folder at all.
 */
#include "viewer/read/api_readers.hpp"

#include <gtest/gtest.h>

#include "runtime/events/event_readers.hpp"
#include "viewer/read/run_file.hpp"
#include "run_builder.hpp"

namespace zu::viewer {
namespace {

using core::JsonValue;
using testing::event;
using testing::plan_with;
using testing::RunBuilder;

// Keeps the names in the object's own iteration order, so comparing the result with a list also
// checks member order.
std::vector<std::string> keys(const JsonValue& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// The cursor is copied into the returned function, which may therefore be called after this one
// has returned. A plan.json written for it must parse, since the parsed value is dereferenced at
// once.
TakeRunSnapshot snapshot_at(std::string cursor) {
  return [cursor](const std::filesystem::path& folder) -> std::expected<RunSnapshot, ObservationError> {
    auto plan = read_run_file(folder, "plan.json");
    auto events = read_run_file(folder, "events.jsonl");
    if (!plan || !events) return std::unexpected(ObservationError{"unavailable", "The run cannot be observed."});
    return RunSnapshot{cursor, std::make_shared<const core::JsonValue>(*core::parse_json(*plan)), runtime::read_event_bytes(*events)};
  };
}

TEST(ApiReaders, LayoutAndSnapshotFollowTheSnapshotTakenForThem) {
  RunBuilder run;
  run.plan(plan_with(R"([{"id":"draw","path":"draw","step":"draw","take":[1]}])"));
  run.events({event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})")});
  // Held until the test ends: a run with no end event counts as interrupted once its lock is free,
  // and the view below must say unfinished.
  const core::UniqueFd live = run.hold_lock();
  auto layout = load_run_layout(run.folder(), snapshot_at("c-7"));
  ASSERT_TRUE(std::holds_alternative<LayoutReport>(layout));
  EXPECT_EQ(std::get<LayoutReport>(layout).cursor, "c-7");
  auto view = load_run_snapshot_view(run.folder(), snapshot_at("c-8"));
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->view);
  EXPECT_EQ(view->view->layout.cursor, "c-8");
  EXPECT_EQ(view->view->document.state, "unfinished");
  EXPECT_EQ(view->snapshot.events.size(), 1u);
}

TEST(ApiReaders, SnapshotErrorsPassUp) {
  RunBuilder run;
  // No plan.json was written, so the snapshot function itself fails, and its code must arrive
  // unchanged.
  auto layout = load_run_layout(run.folder(), snapshot_at("c"));
  ASSERT_TRUE(std::holds_alternative<ObservationError>(layout));
  EXPECT_EQ(std::get<ObservationError>(layout).code, "unavailable");
  EXPECT_FALSE(load_run_snapshot_view(run.folder(), snapshot_at("c")));
}

TEST(ApiReaders, ArtifactNeverRecordedIsRefusedAfterTheRead) {
  RunBuilder run;
  run.plan(plan_with("[]"));
  // The digest has the right length and the plan reads well, so the refusal comes from no record
  // naming it.
  auto file = load_run_artifact(run.folder(), std::string(64, 'a'));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), kNotRecorded);
  RunBuilder empty;
  EXPECT_TRUE(load_run_artifact(empty.folder(), std::string(64, 'a')).error().not_found()) << "no plan.json";
}

TEST(ObservationQuery, ReadsTwoNamesAndRefusesRepeats) {
  // An unknown name is passed over, and the limit stays text here: "5", not a number.
  auto q = read_observation_query({{"after", "c1"}, {"other", "x"}, {"limit", "5"}});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->after, "c1");
  EXPECT_EQ(q->limit, "5");
  EXPECT_FALSE(read_observation_query({{"limit", "1"}, {"limit", "2"}}));
  // Absent names are no error; they leave their fields empty.
  auto none = read_observation_query({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->after);
  EXPECT_FALSE(none->limit);
}

TEST(ObservationDocuments, MemberOrderAndFalseHasMore) {
  EXPECT_EQ(keys(run_snapshot_to_value({"c", std::make_shared<const JsonValue>(), {}})),
            (std::vector<std::string>{"kind", "cursor", "plan", "events"}));
  // The false is written out as a member, not left off.
  JsonValue batch = event_batch_to_value({"c", {}, false});
  EXPECT_EQ(keys(batch), (std::vector<std::string>{"kind", "cursor", "events", "has_more"}));
  EXPECT_EQ(*batch.find("has_more"), JsonValue(false));
  EXPECT_EQ(keys(observation_error_to_value({"invalid_limit", "m"})), (std::vector<std::string>{"kind", "code", "message"}));
}

}  // namespace
}  // namespace zu::viewer
