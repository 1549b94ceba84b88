// Reading recorded runs: the repair on resume, the lenient reader, the first run_started record, run
// control's fold, and the small helpers beside them (depth, time texts, invocation ids).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "runtime/events/event_readers.hpp"
#include "runtime/events/invocation_id.hpp"
#include "runtime/events/json_depth.hpp"
#include "runtime/events/time_text.hpp"
#include "scratch_dir.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using core::JsonValue;
using zu::testing::ScratchDir;
using zu::testing::slurp;

// Sets the readers of recorded runs against small handwritten logs and compares the event names
// they return, the error text and the bytes left on disk. repair_events cuts a torn last line off
// the file, read_events stops quietly at the first bad line, and read_events_strictly refuses a
// complete bad line; the latter two leave the file as it was. The records such readers yield are
// what run_started_info and fold_control_event work on, and those are tested here on parsed lists.
// The remaining tests cover nesting depth, time texts in both directions, and invocation ids.
const std::string kA = R"({"event":"a"})";
const std::string kB = R"({"event":"b"})";

// Expects an event member holding text in each record, which the logs passed to it here provide.
std::vector<std::string> events_of(const std::vector<JsonValue>& records) {
  std::vector<std::string> out;
  for (const JsonValue& r : records) out.push_back(r.find("event")->as_text());
  return out;
}

TEST(RepairEvents, CutsATornLastLineAndReadsEveryLineStrictly) {
  struct Case {
    std::string content;
    std::vector<std::string> events;  // on success
    // The bytes the file must hold afterwards; not compared when the log is refused.
    std::string kept;
    bool repaired;
    std::string error;  // when refused
  };
  const std::vector<Case> cases = {
      {"", {}, "", false, ""},
      {kA + "\n" + kB + "\n", {"a", "b"}, kA + "\n" + kB + "\n", false, ""},
      {kA + "\n{\"event\":\"b", {"a"}, kA + "\n", true, ""},
      {"{\"event\":", {}, "", true, ""},
      {kA + "\n\n \t\r\n" + kB + "\n", {"a", "b"}, kA + "\n\n \t\r\n" + kB + "\n", false, ""},
      {kA + "\n\nnot json\n", {}, "", false, "events.jsonl line 3 is not an event"},
      {kA + "\n[1]\n", {}, "", false, "events.jsonl line 2 is not an event"},
      {"{\"event\":\"\xff\"}\n", {}, "", false, "events.jsonl line 1 is not an event"},
      {"\xef\xbb\xbf" + kA + "\n", {}, "", false, "events.jsonl line 1 is not an event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ScratchDir dir;
    zu::testing::put_file(dir / "events.jsonl", c.content);
    auto repaired = repair_events(dir / "events.jsonl");
    if (!c.error.empty()) {
      ASSERT_FALSE(repaired.has_value());
      EXPECT_EQ(repaired.error(), c.error);
      continue;
    }
    ASSERT_TRUE(repaired.has_value()) << repaired.error();
    EXPECT_EQ(events_of(repaired->records), c.events);
    EXPECT_EQ(repaired->repaired, c.repaired);
    // Compared byte for byte, so a rewrite that dropped the blank lines would fail.
    EXPECT_EQ(slurp(dir / "events.jsonl"), c.kept);
  }
}

TEST(RepairEvents, ALongLogIsReadALineAtATimeAcrossItsBlocks) {
  // Lines longer than a block of reading, and lines that cross the blocks' bounds.
  const std::string wide = R"({"event":"w","pad":")" + std::string(300 * 1024, 'p') + R"("})";
  std::string log;
  std::vector<std::string> expected;
  for (int i = 0; i < 4000; ++i) {
    // The padding runs from 0 to 96 characters, so line ends fall at ever different places in the
    // reading blocks.
    log += R"({"event":"e)" + std::to_string(i) + R"(","pad":")" +
           std::string(static_cast<std::size_t>(i % 97), 'q') + "\"}\n";
    expected.push_back(fmt::format("e{}", i));
    // True for i = 999, 1999, 2999 and 3999, which adds four wide lines and four empty ones.
    if (i % 1000 == 999) {
      log += wide + "\n\n";
      expected.push_back("w");
    }
  }
  struct Case {
    std::string tail;
    bool repaired;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", false, ""},
      {R"({"event":"torn)", true, ""},
      {"not json\n" + kA + "\n", false,
       "events.jsonl line " + std::to_string(4000 + 8 + 1) + " is not an event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    ScratchDir dir;
    zu::testing::put_file(dir / "events.jsonl", log + c.tail);
    std::vector<std::string> handed;
    // Given a callback, repair_events hands each record over instead of collecting them, and its
    // result is only whether it cut something.
    auto repaired = repair_events(
        dir / "events.jsonl", [&](JsonValue&& record) { handed.push_back(record.find("event")->as_text()); });
    if (!c.error.empty()) {
      ASSERT_FALSE(repaired.has_value());
      EXPECT_EQ(repaired.error(), c.error);
      EXPECT_EQ(handed, expected);  // what came before the refused line
      continue;
    }
    ASSERT_TRUE(repaired.has_value()) << repaired.error();
    EXPECT_EQ(*repaired, c.repaired);
    EXPECT_EQ(handed, expected);
    // Both the untouched log and the one with the torn tail must end up as the same text.
    EXPECT_EQ(slurp(dir / "events.jsonl"), log);
  }
}

TEST(RepairEvents, AMissingLogIsEmptyAndALinkedOneIsNotReadThroughTheLink) {
  ScratchDir dir;
  auto missing = repair_events(dir / "events.jsonl");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->records.empty());
  EXPECT_FALSE(missing->repaired);
  // Repairing a missing log must not create an empty one.
  EXPECT_FALSE(fs::exists(dir / "events.jsonl"));

  // The target has a torn tail on purpose: a repair that followed the link would cut it, and the
  // comparison below would show that.
  zu::testing::put_file(dir / "other", kA + "\ntorn");
  fs::create_symlink(dir / "other", dir / "events.jsonl");
  auto linked = repair_events(dir / "events.jsonl");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "cannot read events.jsonl: not a file");
  EXPECT_EQ(slurp(dir / "other"), kA + "\ntorn");

  fs::create_directory(dir / "folder");
  auto folder = repair_events(dir / "folder");
  ASSERT_FALSE(folder.has_value());
  // The message speaks of events.jsonl although the path given is named folder, so the wording
  // does not come from the path.
  EXPECT_EQ(folder.error(), "cannot read events.jsonl: Is a directory (os error 21)");
}

TEST(ReadEvents, KeepsWholeLinesAndStopsQuietlyAtTheFirstBadOne) {
  struct Case {
    std::string content;
    std::vector<std::string> events;
  };
  // The second row is valid JSON without a newline and yields nothing: a line counts only once it
  // is ended. After a bad line the good one behind it is not read either, so the result is always
  // an unbroken start of the log.
  const std::vector<Case> cases = {
      {"", {}},
      {kA, {}},
      {kA + "\n" + "{\"event\":\"b\"", {"a"}},
      {kA + "\n[1]\n" + kB + "\n", {"a"}},
      {kA + "\n\n  \n" + kB + "\n", {"a", "b"}},
      {kA + "\n{\"event\":\"\xc3\x28\"}\n" + kB + "\n", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ScratchDir dir;
    zu::testing::put_file(dir / "events.jsonl", c.content);
    auto read = read_events(dir / "events.jsonl");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(events_of(*read), c.events);
    // This reader never repairs, so torn and bad lines must still be in the file.
    EXPECT_EQ(slurp(dir / "events.jsonl"), c.content);
    // The form that hands each record on and keeps none reads the same records.
    std::vector<core::JsonValue> handed;
    // The return value is the number of records handed over, so a caller that keeps none still
    // learns how many there were.
    EXPECT_EQ(read_event_bytes(c.content, [&](core::JsonValue&& e) { handed.push_back(std::move(e)); }),
              c.events.size());
    EXPECT_EQ(events_of(handed), c.events);
  }
}

TEST(ReadEvents, AMissingLogHasNoRecordsAndOtherFailuresAreReturned) {
  ScratchDir dir;
  auto missing = read_events(dir / "events.jsonl");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  fs::create_directory(dir / "folder");
  auto folder = read_events(dir / "folder");
  ASSERT_FALSE(folder.has_value());
  // The lenient reader returns an error code, while the strict one below returns that failure as
  // text.
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
  // The strict reader alike, its failure worded.
  auto strictly_missing = read_events_strictly(dir / "events.jsonl");
  ASSERT_TRUE(strictly_missing.has_value());
  EXPECT_TRUE(strictly_missing->empty());
  EXPECT_EQ(read_events_strictly(dir / "folder").error(),
            core::io_error_text(std::make_error_code(std::errc::is_a_directory)));
}

// The reader of the verbs that must not show a false state: only a line still being written is left
// out; a complete line that is not a record is refused with its number.
TEST(ReadEventsStrictly, RefusesACompleteLineThatIsNotARecord) {
  struct Case {
    std::string content;
    std::vector<std::string> events;
    std::string refusal;
  };
  // Line numbers include blank lines: in the fifth row the bad line follows a record and an empty
  // line and is therefore number 3. A refusal returns no records, not even the good ones before
  // it.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {kA + "\n" + "{\"event\":\"b\"", {"a"}, ""},
      {kA + "\n\n  \n" + kB + "\n", {"a", "b"}, ""},
      {kA + "\n[1]\n" + kB + "\n", {}, "line 2 is not an event"},
      {kA + "\n\n{\"event\":\"\xc3\x28\"}\n" + kB + "\n", {}, "line 3 is not an event"},
      {kA + "\nnot json\n", {}, "line 2 is not an event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ScratchDir dir;
    zu::testing::put_file(dir / "events.jsonl", c.content);
    auto read = read_events_strictly(dir / "events.jsonl");
    if (c.refusal.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(events_of(*read), c.events);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.refusal);
    }
    EXPECT_EQ(slurp(dir / "events.jsonl"), c.content) << "nothing is repaired";
  }
}

// A fold over the records a reader built from a few members, which looks up one it did not name,
// fails where the tests run instead of folding that member as absent.
TEST(ReadEventsDeathTest, AFoldThatReadsAMemberOutsideItsListFails) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is made in builds with assertions";
#else
  // The threadsafe style runs the death test in a freshly started copy of the test program instead
  // of continuing in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string log = R"({"event":"run_finished","ok":true,"charged_usd":1})" "\n";
  // charged_usd is in the log but not in this list, so looking it up is the mistake the check must
  // catch.
  const std::string_view kept[] = {"event", "ok"};
  // Counts the records in which the named member is found; for a listed member of this one-line
  // log the answer is 1.
  auto fold = [&](std::string_view member) {
    std::size_t seen = 0;
    read_event_members(log, kept, [&](JsonValue&& record) { seen += record.find(member) != nullptr; });
    return seen;
  };
  EXPECT_EQ(fold("ok"), 1u);
  EXPECT_DEATH((void)fold("charged_usd"), "member \"charged_usd\" read from a record parsed with only its kept members");
  ScratchDir dir;
  zu::testing::put_file(dir / "events.jsonl", log);
  EXPECT_DEATH(
      {
        auto read = repair_events(dir / "events.jsonl", [](JsonValue&& record) { (void)record.find("charged_usd"); }, kept);
        (void)read;
      },
      "member \"charged_usd\"");
#endif
}

TEST(RunStartedInfo, TakesTheFirstRunStartedRecordAndFallsBackToTheGivenTime) {
  const WallTime fallback = *parse_rfc3339("2020-05-06T07:08:09.010Z");
  auto parse = [](std::string_view text) {
    std::vector<JsonValue> out;
    for (auto line : {text}) {
      auto v = core::parse_json(line);
      for (const JsonValue& r : v->as_list()) out.push_back(r);
    }
    return out;
  };
  struct Case {
    std::string records;
    std::optional<std::string> name;
    std::string created_at;
  };
  // The first run_started wins, even after other events and with a second one behind it. A name
  // that is not text counts as absent, and a time that cannot be parsed gives the fallback, as for
  // 29 February 2023, which is no leap year. Offsets are turned into UTC: 23:59:59.98765 at -00:30
  // is 30 minutes later in UTC, which passes midnight into 1 March, and the fraction is cut to
  // .987 without rounding.
  const std::vector<Case> cases = {
      {"[]", std::nullopt, "2020-05-06T07:08:09.010Z"},
      {R"([{"event":"problem"},{"event":"run_started","name":"a","created_at":"2024-01-01T02:00:00+02:00"},)"
       R"({"event":"run_started","name":"b","created_at":"2030-01-01T00:00:00Z"}])",
       "a", "2024-01-01T00:00:00.000Z"},
      {R"([{"event":"run_started","name":7,"created_at":"yesterday"}])", std::nullopt, "2020-05-06T07:08:09.010Z"},
      {R"([{"event":"run_started","created_at":"2024-02-29T23:59:59.98765-00:30"}])", std::nullopt,
       "2024-03-01T00:29:59.987Z"},
      {R"([{"event":"run_started","created_at":"2023-02-29T00:00:00Z"}])", std::nullopt, "2020-05-06T07:08:09.010Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    RunStartedInfo info = run_started_info(parse(c.records), fallback);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.created_at, c.created_at);
  }
}

TEST(FoldControlEvent, FollowsTheTargetInvocationAndLetsLaterRecordsWin) {
  auto records = core::parse_json(R"([
    {"event":"run_finished","invocation_id":"one","ok":true},
    {"event":"cancel_requested","invocation_id":"two"},
    {"event":"run_finished","invocation_id":"two"},
    {"event":"run_cancelled","invocation_id":"two","reason":"cli"},
    {"event":"run_finished","ok":true}
  ])")->as_list();
  ControlView one{"one", "unfinished", std::nullopt, false};
  // The last record would also read as a success but carries no invocation id; the terminal record
  // must be the first one, which belongs to the target.
  fold_control_event(one, records);
  EXPECT_EQ(one.recorded_state, "succeeded");
  EXPECT_FALSE(one.cancel_requested);
  EXPECT_EQ(one.terminal_record, records[0]);

  ControlView two{"two", "unfinished", std::nullopt, false};
  fold_control_event(two, {records[1], records[2]});
  EXPECT_EQ(two.recorded_state, "failed");  // no `ok` member reads as not ok
  // Folding goes on from the state already in the view, so a log can be fed in pieces. The later
  // run_cancelled replaces the failed state and its terminal record.
  fold_control_event(two, {records[3]});
  EXPECT_EQ(two.recorded_state, "cancelled");
  // Set by the cancel_requested of the earlier call and kept through the records after it.
  EXPECT_TRUE(two.cancel_requested);
  EXPECT_EQ(two.terminal_record, records[3]);

  // Without a target, the record that carries no invocation id is the one that ends up as the
  // terminal record.
  ControlView untargeted{std::nullopt, "planned", std::nullopt, false};
  fold_control_event(untargeted, records);
  EXPECT_EQ(untargeted.recorded_state, "succeeded");
  EXPECT_EQ(untargeted.terminal_record, records[4]);
}

TEST(JsonDepth, CountsContainersAndTheirEmptyChildrenWithoutRecursing) {
  EXPECT_EQ(json_depth(JsonValue(1)), 0u);
  EXPECT_EQ(json_depth(*core::parse_json("[]")), 0u);
  // The outer object is depth 0, the list 1, the object inside it 2 and its empty object 3: an
  // empty container still counts as a level.
  EXPECT_EQ(json_depth(*core::parse_json(R"({"a":[1,{"b":{}}],"c":2})")), 3u);
  JsonValue deep = 0;
  // Deep enough that a walk using one stack frame per level would risk overflowing the stack.
  for (int i = 0; i < 100'000; ++i) {
    core::JsonList wrap;
    wrap.push_back(std::move(deep));
    deep = JsonValue(std::move(wrap));
  }
  EXPECT_EQ(json_depth(deep), 100'000u);
  // Destroying that value recurses; take it apart from the inside out.
  std::vector<JsonValue> parts;
  // The inner value is moved out before its parent is stored, so each stored part holds only a
  // moved-from element and is destroyed without deep recursion.
  while (deep.is_list()) {
    JsonValue inner = std::move(deep.as_list()[0]);
    parts.push_back(std::move(deep));
    deep = std::move(inner);
  }
}

TEST(TimeText, ThreeFractionDigitsInUtcAndClampedYears) {
  using std::chrono::milliseconds;
  EXPECT_EQ(rfc3339_text(WallTime(milliseconds(1'741'064'767'089))), "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(rfc3339_text(WallTime(milliseconds(0))), "1970-01-01T00:00:00.000Z");
  // One millisecond before the epoch must round down into 1969; truncating toward zero would give
  // a wrong second.
  EXPECT_EQ(rfc3339_text(WallTime(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(rfc3339_text(WallTime(milliseconds(-70'000'000'000'000))), "0000-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339_text(WallTime(milliseconds(400'000'000'000'000))), "9999-12-31T23:59:59.999Z");
  auto sub_ms = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'999'999));
  // 1,999,999 ns is just short of 2 ms and gives .001, since the rest is cut off and not rounded.
  EXPECT_EQ(rfc3339_text(sub_ms), "1970-01-01T00:00:00.001Z");
  // Each text has one fault: no time, no offset, month 13, hour 24, an empty fraction, an offset
  // without its colon, or a character after the end.
  for (const char* bad : {"2024-01-01", "2024-01-01T00:00:00", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0200", "2024-01-01T00:00:00Zx"})
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  // Lower-case t and z are accepted on reading, but written back in upper case.
  EXPECT_EQ(rfc3339_text(*parse_rfc3339("2024-06-30t12:00:00z")), "2024-06-30T12:00:00.000Z");
}

// The text written by hand is what formatting the civil fields gives, across days, leap years, the
// epoch, and the clamped ends.
TEST(TimeText, TheHandWrittenTextIsTheFormattedFields) {
  using namespace std::chrono;
  std::vector<std::int64_t> instants = {0, -1, 1, 86'399'999, 86'400'000, 951'782'400'000, 951'868'799'999,
                                        4'107'542'399'999, -62'167'219'200'000, -62'167'219'200'001,
                                        253'402'300'799'999, 253'402'300'800'000, -70'000'000'000'000,
                                        400'000'000'000'000};
  // The step is not a whole number of days, so both the date and the time of day change from one
  // instant to the next.
  for (std::int64_t ms = -62'000'000'000'000; ms < 253'000'000'000'000; ms += 7'777'777'777'777 + 12'345)
    instants.push_back(ms);
  const std::int64_t earliest = -62'167'219'200'000, latest = 253'402'300'799'999;  // 0000-01-01, 9999-12-31
  for (std::int64_t ms : instants) {
    // Only the expected text is built from the clamped value. The function gets the raw one, so
    // its own clamping is tested.
    const std::int64_t clamped = std::clamp(ms, earliest, latest);
    const sys_time<milliseconds> t{milliseconds(clamped)};
    // floor rounds toward the past, which keeps t - day from being negative for instants before
    // 1970.
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss time{t - day};
    const std::string expected =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                    time.minutes().count(), time.seconds().count(), time.subseconds().count());
    EXPECT_EQ(rfc3339_text(WallTime(milliseconds(ms))), expected) << ms;
  }
}

TEST(InvocationId, SixteenLowerHexCharactersNeverRepeatedInAProcess) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_invocation_id();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // insert reports false for an id that is already in the set, so a repeat fails at once.
    EXPECT_TRUE(seen.insert(id).second);
  }
  // The leading x shows that to_hex appends to the string and does not replace it.
  std::string hex = "x";
  // The length is given explicitly because the first byte is zero, where a view built from the
  // bare literal would end. The byte 0xff checks that high bytes give two digits and are not
  // sign-extended.
  to_hex(std::string_view("\x00\x7f\xff", 3), hex);
  EXPECT_EQ(hex, "x007fff");
}

}  // namespace
}  // namespace zu::runtime
