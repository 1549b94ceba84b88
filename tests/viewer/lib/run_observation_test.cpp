// The viewer's routes over the run side's own observation of a real expanded plan: a snapshot and its
// layout at one cursor, batches after it while the log grows, and a log cut back below a cursor.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../read/run_builder.hpp"
#include "core/json/json.hpp"
#include "served_viewer.hpp"
#include "viewer/lib/run_observation.hpp"

namespace zu::viewer {
namespace {

using core::JsonValue;
using testing::RawAnswer;
using testing::RunBuilder;
using testing::ServedViewer;

// The parentheses matter: they make 64 copies of the letter, where braces would make a string of
// two characters.
const std::string kPlanDigest(64, 'a');

JsonValue observation_body_json(const RawAnswer& a) {
  auto parsed = core::parse_json(a.body);
  EXPECT_TRUE(parsed.has_value()) << a.body;
  return parsed.value_or(JsonValue());
}

std::string observation_text_at(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.find(key);
  return m && m->is_text() ? m->as_text() : std::string("<none>");
}

// No test here expects 9999, so an answer without an events list cannot pass for an empty batch,
// which counts 0.
std::size_t events_in(const JsonValue& doc) {
  const JsonValue* events = doc.find("events");
  return events && events->is_list() ? events->as_list().size() : 9999;
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because a negative char is not valid for std::isalnum and
  // would give a negative index into kHex. A colon, 0x3A, becomes %3A.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else out += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return out;
}

// One event line of the run's log.
std::string line(std::string_view name, std::string_view members, int offset) {
  JsonValue e = *core::parse_json(members);
  auto& o = e.as_object();
  o.emplace("kind", "zu-run-events-v1");
  o.emplace("event", name);
  o.emplace("invocation_id", "inv-1");
  o.emplace("plan", kPlanDigest);
  o.emplace("offset_ms", offset);
  // The newline completes the event. The growing-log test appends a piece without one to stand for
  // a line still being written.
  return core::compact_json(e) + "\n";
}

// A run folder with the fixture plan and a log that starts with two events. The whole log is kept
// in memory and written out again on each append, so what was there before stays the same and
// earlier cursors remain good.
class LiveRun {
 public:
  LiveRun() {
    std::ifstream in(std::string(ZU_FIXTURES_DIR) + "/viewer/plan-group.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    JsonValue plan = *core::parse_json(text);
    plan.as_object().emplace("plan", kPlanDigest);
    run.plan(plan);
    log = line("run_started", R"({"started_at":"2026-03-01T09:30:05.000Z"})", 0) +
          line("node_started", R"({"id":"card.draw#1","path":"card.draw"})", 1);
    run.write("events.jsonl", log);
  }
  void append(const std::string& more) {
    log += more;
    run.write("events.jsonl", log);
  }

  RunBuilder run;
  std::string log;
};

TEST(RunFolderObservation, ServesSnapshotsAndBatchesOfAGrowingLog) {
  LiveRun live;
  // The last argument replaces ServedViewer's default observation, whose cursors begin with t1:,
  // by the one under test.
  ServedViewer viewer(RunTarget{live.run.folder()}, "", 2, run_folder_observation());

  RawAnswer snap = viewer.ask("/api/snapshot");
  ASSERT_EQ(snap.status, 200) << snap.body;
  JsonValue snapshot = observation_body_json(snap);
  const std::string cursor = observation_text_at(snapshot, "cursor");
  EXPECT_TRUE(cursor.starts_with("zu1.")) << cursor;
  EXPECT_EQ(events_in(snapshot), 2u);
  // Nothing is appended between these requests, so the snapshot, the layout inside it and the
  // separate layout answer must all name the same cursor.
  EXPECT_EQ(observation_text_at(*snapshot.find("layout"), "cursor"), cursor);
  EXPECT_EQ(observation_text_at(*snapshot.find("view"), "kind"), "zu-viewer-run-v1");

  RawAnswer layout = viewer.ask("/api/layout");
  ASSERT_EQ(layout.status, 200) << layout.body;
  EXPECT_EQ(observation_text_at(observation_body_json(layout), "cursor"), cursor);

  RawAnswer idle = viewer.ask("/api/events?after=" + percent_encoded(cursor));
  ASSERT_EQ(idle.status, 200) << idle.body;
  // With nothing new in the log the answer is an empty batch, not an error, and it hands back the
  // same cursor for the next request.
  EXPECT_EQ(events_in(observation_body_json(idle)), 0u);
  EXPECT_EQ(observation_text_at(observation_body_json(idle), "cursor"), cursor);

  // The run goes on: two more complete lines and an unfinished one, which no batch counts yet.
  live.append(line("node_finished", R"({"id":"card.draw#1","outputs":{}})", 2) +
              line("node_started", R"({"id":"card.small#1","path":"card.small"})", 3) + R"({"event":"node_f)");
  // The limit of 1 splits the two new events over two batches. The first reports has_more, and its
  // cursor, not the old one, leads to the second.
  RawAnswer first = viewer.ask("/api/events?limit=1&after=" + percent_encoded(cursor));
  ASSERT_EQ(first.status, 200) << first.body;
  JsonValue batch = observation_body_json(first);
  ASSERT_EQ(events_in(batch), 1u);
  EXPECT_EQ(observation_text_at(batch.find("events")->as_list()[0], "event"), "node_finished");
  EXPECT_TRUE(batch.find("has_more")->as_bool());
  RawAnswer rest = viewer.ask("/api/events?after=" + percent_encoded(observation_text_at(batch, "cursor")));
  ASSERT_EQ(rest.status, 200) << rest.body;
  JsonValue last = observation_body_json(rest);
  ASSERT_EQ(events_in(last), 1u);
  EXPECT_EQ(observation_text_at(last.find("events")->as_list()[0], "id"), "card.small#1");
  EXPECT_FALSE(last.find("has_more")->as_bool());
  // Two events from the start and two appended; the unfinished line is not counted here either.
  EXPECT_EQ(events_in(observation_body_json(viewer.ask("/api/snapshot"))), 4u);

  // A log rewritten below an acknowledged cursor is a changed run, never a misread.
  live.run.write("events.jsonl", line("run_started", R"({"started_at":"2026-03-01T09:30:06.000Z"})", 0) +
                                     line("node_started", R"({"id":"card.small#1","path":"card.small"})", 1));
  // The rewritten log again holds two events, as many as the cursor covered, so a mere count of
  // events would not notice the change.
  RawAnswer changed = viewer.ask("/api/events?after=" + percent_encoded(cursor));
  EXPECT_EQ(changed.status, 409) << changed.body;
  EXPECT_EQ(observation_text_at(observation_body_json(changed), "code"), "run_changed");
  // This is t1:1 with its colon escaped, a cursor in the form of the other observation. The status
  // is 409 as for a changed run, so only the code tells the two cases apart.
  RawAnswer foreign = viewer.ask("/api/events?after=t1%3A1");
  EXPECT_EQ(foreign.status, 409) << foreign.body;
  EXPECT_EQ(observation_text_at(observation_body_json(foreign), "code"), "invalid_cursor");
}

TEST(RunFolderObservation, RefusesAPlanThatIsNoGraph) {
  RunBuilder run;
  run.write("plan.json", R"({"kind":"zu-graph-v1","plan":"nope"})");
  run.write("events.jsonl", "");
  ServedViewer viewer(RunTarget{run.folder()}, "", 1, run_folder_observation());
  // The events route is asked as well, which shows that a bad plan stops it too, though a batch
  // carries no layout.
  for (std::string path : {"/api/snapshot", "/api/layout", "/api/events"}) {
    RawAnswer a = viewer.ask(path);
    EXPECT_EQ(a.status, 422) << path << " " << a.body;
    EXPECT_EQ(observation_text_at(observation_body_json(a), "code"), "invalid_record") << path;
  }
}

}  // namespace
}  // namespace zu::viewer
