// Observation of a run folder: cursors, batches, snapshots and every refusal, on real files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "core/text/base64.hpp"
#include "observation_fixture.hpp"
#include "core/util/stop_scope.hpp"
#include "runtime/observation/observation.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using testing::event_line;

// Wraps any text as a cursor, including JSON that encode_cursor could not produce from a Cursor,
// which the refusal cases need.
std::string cursor_of(std::string_view json) { return "zu1." + core::encode_base64url(json); }

// Reduces events to their n members in the order returned, so one comparison catches missing,
// repeated and reordered events. Each event must have an n, as those of event_line do.
std::vector<std::uint64_t> numbers(const std::vector<core::JsonValue>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.find("n")->as_u64());
  return out;
}

// Every case runs twice: reading afresh, and through one plan memo for the whole case, which must
// answer exactly the same however the files change under it.
class Observation : public ::testing::TestWithParam<bool> {
 protected:
  // A null memo makes each call read afresh. GoogleTest builds a new fixture for each case, so
  // memo_ starts empty and then lives through all the calls of that case, including those after a
  // file was changed.
  PlanMemo* memo() { return GetParam() ? &memo_ : nullptr; }
  std::expected<EventBatch, ObservationError> observe(std::optional<std::string_view> after, std::uint64_t limit) {
    return observe_run(folder(), after, limit, memo());
  }
  std::expected<RunSnapshot, ObservationError> take_snapshot() { return snapshot_run(folder(), memo()); }
  void SetUp() override { tree_.write("run/plan.json", testing::plan_text()); }
  fs::path folder() const { return tree_ / "run"; }
  // Sets the whole text of the log, so a shorter text also serves to cut it.
  void events(std::string_view text) const { tree_.write("run/events.jsonl", text); }
  // Adds to the log in place and keeps the bytes already there. The stream closes on return, so
  // the next observation sees the added text.
  void append(std::string_view text) const {
    std::ofstream out(folder() / "events.jsonl", std::ios::app | std::ios::binary);
    out << text;
  }
  // The default limit of 10 is above the number of events in any log here, so cases that leave it
  // out are not about paging.
  std::string error_code(std::optional<std::string_view> after, std::uint64_t limit = 10) {
    auto batch = observe(after, limit);
    return batch ? "ok" : batch.error().code;
  }
  // Joins code and message, so the cases pin the exact sentence as well as the code.
  std::string snapshot_error() {
    auto s = take_snapshot();
    return s ? "ok" : s.error().code + ": " + s.error().message;
  }
  core::testing::TempTree tree_;
  PlanMemo memo_;
};

INSTANTIATE_TEST_SUITE_P(Reads, Observation, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughAPlanMemo" : "Afresh"; });

// Both ends of the range, 1 and 1024, are accepted. The refusals pair a bad limit with a second
// fault, a garbage cursor or a missing folder, and the limit must still be the one reported.
TEST_P(Observation, TheLimitIsCheckedFirst) {
  events(event_line(0));
  EXPECT_EQ(error_code(std::nullopt, 0), "invalid_limit");
  EXPECT_EQ(error_code("garbage", 1025), "invalid_limit");
  EXPECT_EQ(observe_run(tree_ / "missing", std::nullopt, 0).error(),
            (ObservationError{"invalid_limit", "The observation batch limit must be between 1 and 1024."}));
  EXPECT_EQ(error_code(std::nullopt, 1), "ok");
  EXPECT_EQ(error_code(std::nullopt, 1024), "ok");
}

TEST_P(Observation, CursorsAreDecodedStrictly) {
  // Scope and prefix are texts of 64 lowercase hex digits; "abc" and 64 capital letters are
  // refused below.
  const std::string d = std::string(64, '0');
  const std::string good = R"({"scope":")" + d + R"(","offset":0,"prefix":")" + d + R"("})";
  // 1533 bytes of JSON are 2044 characters of base64, so the cursor has 2048.
  std::string padded = good + std::string(1533 - good.size(), ' ');
  ASSERT_EQ(cursor_of(padded).size(), 2048u);
  EXPECT_EQ(decode_cursor(cursor_of(padded)), (Cursor{d, 0, d}));
  // Apart from the length case, the part before the first dot is judged first: without a dot the
  // cursor is invalid, and with anything but exactly "zu1" there, even nothing as in ".abc", the
  // version is unsupported. The others keep the prefix and break one thing in the encoding or the
  // JSON. The offset 18446744073709551616 is 2^64, one more than 64 bits hold, and 1.0 is refused
  // although its value is whole. One space more than the padded cursor makes 1534 bytes, which is
  // 2046 characters and 2050 with the prefix.
  const std::pair<std::string, std::string> cases[] = {
      {cursor_of(padded + " "), "invalid_cursor"},  // 2049 or more
      {"", "invalid_cursor"},
      {"zu1", "invalid_cursor"},
      {".abc", "unsupported_version"},
      {"zu2." + cursor_of(good).substr(4), "unsupported_version"},
      {"ZU1." + cursor_of(good).substr(4), "unsupported_version"},
      {cursor_of(good) + "=", "invalid_cursor"},
      {"zu1." + core::encode_base64(good), "invalid_cursor"},
      {"zu1.a", "invalid_cursor"},
      {cursor_of(R"({"scope":")" + d + R"(","offset":0,"prefix":")" + d + R"(","x":1})"), "invalid_cursor"},
      {cursor_of(R"({"scope":")" + d + R"(","offset":0,"offset":0,"prefix":")" + d + R"("})"), "invalid_cursor"},
      {cursor_of(R"({"scope":")" + d + R"(","offset":1.0,"prefix":")" + d + R"("})"), "invalid_cursor"},
      {cursor_of(R"({"scope":")" + d + R"(","offset":-1,"prefix":")" + d + R"("})"), "invalid_cursor"},
      {cursor_of(R"({"scope":")" + d + R"(","offset":18446744073709551616,"prefix":")" + d + R"("})"), "invalid_cursor"},
      {cursor_of(R"({"scope":")" + d + R"(","prefix":")" + d + R"("})"), "invalid_cursor"},
      {cursor_of(good + " x"), "invalid_cursor"},
      {cursor_of(R"([")" + d + R"(",0,")" + d + R"("])"), "invalid_cursor"},
      {cursor_of(R"({"scope":"abc","offset":0,"prefix":")" + d + R"("})"), "invalid_cursor"},
      {cursor_of(R"({"scope":")" + std::string(64, 'A') + R"(","offset":0,"prefix":")" + d + R"("})"), "invalid_cursor"},
  };
  for (const auto& [text, code] : cases) {
    auto decoded = decode_cursor(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().code, code) << text;
  }
  // Whitespace after the object is allowed, unlike the " x" refused above.
  EXPECT_EQ(decode_cursor(cursor_of(good + " \t\r\n")), (Cursor{d, 0, d}));
  // Members may come in any order, and an offset of 2^53 must come back exactly.
  EXPECT_EQ(decode_cursor(cursor_of(R"({"prefix":")" + d + R"(","offset":9007199254740992,"scope":")" + d + R"("})"))->offset,
            9007199254740992ull);
  EXPECT_EQ(decode_cursor(encode_cursor(Cursor{d, 42, d})), (Cursor{d, 42, d}));
  // The cursor is decoded before the run is opened.
  EXPECT_EQ(observe_run(tree_ / "missing", "zu1.a", 5).error().code, "invalid_cursor");
}

// A run with a plan and no log counts as a run with no events yet, not as an error.
TEST_P(Observation, AMissingLogIsEmptyAndItsCursorReadsTheFirstEventsLater) {
  auto snapshot = take_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->events.empty());
  EXPECT_EQ(snapshot->plan->find("plan")->as_text(), testing::kPlan);
  auto cursor = decode_cursor(snapshot->cursor);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->offset, 0u);
  // The prefix digest covers the bytes before the offset, here none. Any later log also begins
  // with those zero bytes, which is why this cursor stays good once events arrive.
  EXPECT_EQ(cursor->prefix, core::sha256_hex(""));
  auto empty = observe(snapshot->cursor, 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->events.empty());
  EXPECT_FALSE(empty->has_more);
  events(event_line(0) + event_line(1));
  auto later = observe(snapshot->cursor, 5);
  ASSERT_TRUE(later);
  EXPECT_EQ(numbers(later->events), (std::vector<std::uint64_t>{0, 1}));
  fs::remove(folder() / "events.jsonl");
  // This cursor has acknowledged two lines that are gone, so it fails, while the one at offset 0
  // has acknowledged nothing and still reads the missing log as empty.
  EXPECT_EQ(error_code(later->cursor), "run_changed");
  EXPECT_EQ(error_code(snapshot->cursor), "ok");
}

TEST_P(Observation, ALineStillBeingWrittenIsNeitherReturnedNorAcknowledged) {
  std::string third = event_line(2);
  // The first 20 bytes of the third event have no line feed, so the line is not complete yet.
  events(event_line(0) + event_line(1) + third.substr(0, 20));
  auto snapshot = take_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(numbers(snapshot->events), (std::vector<std::uint64_t>{0, 1}));
  // The offset stops after the second line feed, not at the end of the file. Otherwise the next
  // batch would start in the middle of the third event and lose it.
  EXPECT_EQ(decode_cursor(snapshot->cursor)->offset, (event_line(0) + event_line(1)).size());
  append(third.substr(20));
  auto batch = observe(snapshot->cursor, 5);
  ASSERT_TRUE(batch);
  EXPECT_EQ(numbers(batch->events), (std::vector<std::uint64_t>{2}));
  // The keys of the events stay in their recorded order.
  std::string order;
  for (const auto& [k, v] : batch->events[0].as_object()) order += k + ",";
  EXPECT_EQ(order, "kind,event,invocation_id,offset_ms,plan,n,");
}

TEST_P(Observation, BatchesStopAtTheLimit) {
  // Three complete lines and an unfinished one: a limit of 3 takes them all, and the unfinished
  // tail must not set has_more.
  events(event_line(0) + event_line(1) + event_line(2) + "{\"partial");
  auto exact = observe(std::nullopt, 3);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->events.size(), 3u);
  EXPECT_FALSE(exact->has_more);
  auto short_one = observe(std::nullopt, 2);
  ASSERT_TRUE(short_one);
  EXPECT_EQ(numbers(short_one->events), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(short_one->has_more);
  // Continues from the cursor of the short batch, so event 2 comes next with nothing repeated or
  // skipped.
  auto rest = observe(short_one->cursor, 2);
  ASSERT_TRUE(rest);
  EXPECT_EQ(numbers(rest->events), (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE(rest->has_more);
  // An invalid line just past the limit fails the call instead.
  events(event_line(0) + event_line(1) + "\n");
  // Finding out whether more follows means checking one line past the limit. With a limit of 2
  // that is the empty third line, which fails the call; with a limit of 1 it is the valid second
  // event, and the empty line is not reached.
  EXPECT_EQ(error_code(std::nullopt, 2), "invalid_record");
  EXPECT_EQ(error_code(std::nullopt, 1), "ok");
}

// Each change is tried against the same cursor, and undoing it makes the cursor good again. What
// counts is the content and the folder, not whether a file was written anew.
TEST_P(Observation, ChangesBelowACursorAreReportedAsRunChanged) {
  events(event_line(0) + event_line(1));
  auto snapshot = take_snapshot();
  ASSERT_TRUE(snapshot);
  const std::string cursor = snapshot->cursor;
  EXPECT_EQ(error_code(cursor), "ok");
  events(event_line(0));  // cut below the offset
  EXPECT_EQ(error_code(cursor), "run_changed");
  std::string edited = event_line(0) + event_line(1);
  // The line ends in the digit of n, a brace and a line feed, so the third byte from the end is
  // that digit. The log keeps its length and stays valid JSON, which leaves the prefix digest to
  // show the change.
  edited[edited.size() - 3] = '7';
  events(edited);  // one acknowledged byte changed
  EXPECT_EQ(error_code(cursor), "run_changed");
  events(event_line(0) + event_line(1) + event_line(2));
  EXPECT_EQ(error_code(cursor), "ok");
  tree_.write("run/plan.json", testing::plan_text(testing::kPlan, "Other"));  // the plan edited
  EXPECT_EQ(error_code(cursor), "run_changed");
  tree_.write("run/plan.json", testing::plan_text());
  EXPECT_EQ(error_code(cursor), "ok");
  // The copy has the same bytes but is made while the first folder still exists, so the two differ
  // in identity, and identity is part of the scope.
  fs::copy(folder(), tree_ / "copy", fs::copy_options::recursive);  // the folder replaced by a copy
  fs::rename(folder(), tree_ / "old");
  fs::rename(tree_ / "copy", folder());
  EXPECT_EQ(error_code(cursor), "run_changed");
  // An offset that is not after a line feed, with its true prefix digest.
  std::string bytes = event_line(0);
  // This scope belongs to the folder that was moved away.
  std::string scope = decode_cursor(cursor)->scope;
  auto fresh = take_snapshot();
  // Takes the scope of the folder now in place and the true digest of the first 10 bytes, so the
  // position inside a line is the only thing wrong with this cursor.
  std::string off = encode_cursor(Cursor{decode_cursor(fresh->cursor)->scope, 10, core::sha256_hex(bytes.substr(0, 10))});
  EXPECT_EQ(error_code(off), "run_changed");
  // 1u << 20 is 1048576, far past the end of a log of three short lines.
  EXPECT_EQ(error_code(encode_cursor(Cursor{scope, 1u << 20, core::sha256_hex("")})), "run_changed");
}

TEST_P(Observation, BadPlansAndEventsGiveTheirSentences) {
  // The cases follow the plan from unreadable text to a missing kind, an unknown version and a
  // failed schema. The v2 plan lacks other members too, yet the version is what gets reported.
  const std::pair<std::string, std::string> plans[] = {
      {"{", "invalid_record: The run plan is not a readable JSON object."},
      {"[]", "invalid_record: The run plan is not a readable JSON object."},
      {R"({"plan":"x"})", "invalid_record: The run plan has no readable document kind."},
      {R"({"kind":"zu-graph-v2"})", "unsupported_version: The run plan version is unsupported."},
      {R"({"kind":"zu-graph-v1","plan":")" + testing::kPlan + "\"}", "invalid_record: The run plan does not conform to zu-graph-v1."},
      {testing::plan_text("abc"), "invalid_record: The run plan does not conform to zu-graph-v1."},
  };
  for (const auto& [text, sentence] : plans) {
    tree_.write("run/plan.json", text);
    EXPECT_EQ(snapshot_error(), sentence) << text;
  }
  tree_.write("run/plan.json", testing::plan_text());
  const std::string unreadable = "invalid_record: The run contains an unreadable complete event.";
  const std::string p = testing::kPlan;
  // A blank line is an unreadable event and is not skipped. A kind that is text but another
  // version is unsupported, while the number 5 as kind is unreadable. offset_ms may be 1.0, unlike
  // the offset of a cursor, but not 1.5 or -1.
  const std::pair<std::string, std::string> lines[] = {
      {" \t\r\n", unreadable},
      {"not json\n", unreadable},
      {"[1]\n", unreadable},
      {"{\"kind\":\"zu-run-events-v1\",\"event\":\"\xff\"}\n", unreadable},
      {R"({"kind":"zu-run-events-v2","event":"e","invocation_id":"i","offset_ms":1,"plan":")" + p + "\"}\n",
       "unsupported_version: The run event version is unsupported."},
      {R"({"kind":5,"event":"e","invocation_id":"i","offset_ms":1,"plan":")" + p + "\"}\n", unreadable},
      {R"({"kind":"zu-run-events-v1","event":"","invocation_id":"i","offset_ms":1,"plan":")" + p + "\"}\n", unreadable},
      {R"({"kind":"zu-run-events-v1","event":"e","invocation_id":"","offset_ms":1,"plan":")" + p + "\"}\n", unreadable},
      {R"({"kind":"zu-run-events-v1","event":"e","invocation_id":"i","offset_ms":1.5,"plan":")" + p + "\"}\n", unreadable},
      {R"({"kind":"zu-run-events-v1","event":"e","invocation_id":"i","offset_ms":-1,"plan":")" + p + "\"}\n", unreadable},
      {R"({"kind":"zu-run-events-v1","event":"e","invocation_id":"i","offset_ms":1,"plan":"b"})" "\n", unreadable},
      {R"({"kind":"zu-run-events-v1","event":"e","invocation_id":"i","offset_ms":1.0,"plan":")" + p + "\"}\n", "ok"},
  };
  for (const auto& [line, sentence] : lines) {
    // Good events stand on both sides, so the line under test is a complete one within the log and
    // cannot pass for a tail still being written.
    events(event_line(0) + line + event_line(2));
    EXPECT_EQ(snapshot_error(), sentence) << line;
  }
}

// A plan that is missing or reached through a link out of the folder gets the same answer,
// although the linked file holds a valid plan.
TEST_P(Observation, MembersOutsideTheFolderOrOfTheWrongKindAreUnavailable) {
  tree_.write("outside.json", testing::plan_text());
  tree_.write("run/inner.json", testing::plan_text());
  fs::remove(folder() / "plan.json");
  EXPECT_EQ(snapshot_error(), "unavailable: The run record is unavailable.");
  fs::create_symlink(tree_ / "outside.json", folder() / "plan.json");
  EXPECT_EQ(snapshot_error(), "unavailable: The run record is unavailable.");
  fs::remove(folder() / "plan.json");
  // The link target is relative, so it is looked up from the run folder, where inner.json lies.
  fs::create_symlink("inner.json", folder() / "plan.json");
  EXPECT_EQ(snapshot_error(), "ok");  // a link inside the folder is followed
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((folder() / "events.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(snapshot_error(), "unavailable: The run record is unavailable.");  // never blocks on a FIFO
  EXPECT_EQ(observe_run(tree_ / "outside.json", std::nullopt, 5).error().code, "unavailable");
}

TEST(ObservationScope, HashesTheTagTheFolderIdentityAndThePlan) {
  // The keys are given as b, a and hashed as a, b, so the order of members in the plan does not
  // change the scope.
  auto plan = core::parse_json(R"({"b":1,"a":2})");
  std::string bytes("zu-observation-scope-v1", 23);
  bytes += '\0';
  // Each folder number adds eight bytes, lowest first: 0x0102 becomes 02 01 and six zero bytes.
  // With the 23 bytes of the tag, the zero byte after it and 13 bytes of plan, 53 bytes are
  // hashed.
  for (std::uint64_t v : {std::uint64_t(0x0102), std::uint64_t(7)})
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(v >> (8 * i));
  bytes += R"({"a":2,"b":1})";
  EXPECT_EQ(observation_scope(0x0102, 7, *plan), core::sha256_hex(bytes));
  EXPECT_NE(observation_scope(0x0102, 8, *plan), core::sha256_hex(bytes));
}

TEST(ObservationDocuments, MembersInTheirOrder) {
  auto keys = [](const core::JsonValue& v) {
    std::string out;
    for (const auto& [k, x] : v.as_object()) out += k + ",";
    return out;
  };
  EXPECT_EQ(keys(run_snapshot_to_value({"c", std::make_shared<const core::JsonValue>(), {}})),
            "kind,cursor,plan,events,");
  EXPECT_EQ(keys(event_batch_to_value({"c", {}, true})), "kind,cursor,events,has_more,");
  EXPECT_EQ(core::compact_json(observation_error_to_value({"run_changed", "m"})),
            R"({"kind":"zu-run-observation-error-v1","code":"run_changed","message":"m"})");
}

// The writers build their text directly, and it must equal, byte for byte, what compact_json makes
// of the document value. The samples hold quotes, a line feed, characters beyond ASCII, a fraction
// and a null, where two ways of writing could differ.
TEST(ObservationDocuments, TheWrittenTextIsTheDocumentsCompactText) {
  auto plan = core::parse_json(R"({"kind":"zu-graph-v1","z":[1,2.5,-3],"a":"\u00e9\n\"q\"","n":null})");
  auto one = core::parse_json(R"({"event":"run_started","b":{"y":true,"x":false}})");
  auto two = core::parse_json(R"({"event":"node_finished","t":"\u2028"})");
  ASSERT_TRUE(plan && one && two);
  // None, one and two events cover the empty list and the comma between items.
  const std::vector<std::vector<core::JsonValue>> lists = {{}, {*one}, {*one, *two}};
  for (const auto& events : lists) {
    RunSnapshot snapshot{"zu1.c\"", std::make_shared<const core::JsonValue>(*plan), events};
    std::string text = "{";
    // Only the members are written, so the caller supplies both braces; write_event_batch below
    // writes its own.
    write_run_snapshot_members(text, snapshot);
    EXPECT_EQ(text + "}", core::compact_json(run_snapshot_to_value(snapshot)));
    for (bool more : {false, true}) {
      EventBatch batch{"zu1.d", events, more};
      std::string written;
      write_event_batch(written, batch);
      EXPECT_EQ(written, core::compact_json(event_batch_to_value(batch)));
    }
  }
}

TEST(ObservationUnderAStop, AReaderToldToGiveUpAnswersUnavailable) {
  core::testing::TempTree tree;
  tree.write("run/plan.json", testing::plan_text());
  tree.write("run/events.jsonl", event_line(0) + event_line(1));
  // Declared before the scope built on it, so it is destroyed after it.
  std::atomic<bool> requested{false};
  core::StopScope scope(requested);
  // With the flag still false the scope changes nothing. This shows that the later refusal comes
  // from the stop and not from the files.
  EXPECT_TRUE(snapshot_run(tree / "run"));
  requested = true;
  auto stopped = snapshot_run(tree / "run");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "unavailable");
}

}  // namespace
}  // namespace zu::runtime
