// The event log of one invocation: the envelope and the line, the nesting limit, appends that fail and
// are cut back, a log that breaks, many appenders at once, and the file it opens.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/json/json.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/events/event_readers.hpp"
#include "scratch_dir.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;
using core::JsonObject;
using core::JsonValue;
using zu::testing::ScratchDir;
using zu::testing::slurp;

// Checks how an EventLog turns typed events into lines, and what it does when a write, a flush or
// a cut fails. Failure cases run on an in-memory sink whose state the test shares and switches
// between appends; the rest of the file-related cases use real files in a scratch folder. An
// append either adds one whole line or leaves the log at its former length, and if that restoring
// cut fails, the log refuses later appends. The first error text is kept for the log's whole life,
// separately from what each append returns.
const std::string kEventLogPlan(64, 'a');

// A log in memory whose writes, flushes and cuts fail when a test says so. A failing write may put
// part of its buffer in first, as a full disk does.
class FakeSink : public EventSink {
 public:
  // Held through a shared pointer, because the log owns the sink: the test keeps its own handle to
  // switch failures on and to read the content.
  struct State {
    std::string content;
    std::size_t writes = 0;
    std::size_t cuts = 0;
    std::optional<std::size_t> partial;  // bytes a failing write leaves behind
    bool fail_write = false;
    bool fail_flush = false;
    bool fail_cut = false;
  };
  explicit FakeSink(std::shared_ptr<State> state) : s_(std::move(state)) {}

  std::error_code write_all(std::string_view bytes) override {
    // Counted before the failure check, so refused attempts count too. A test can then prove that
    // a broken log no longer reaches its sink.
    ++s_->writes;
    if (s_->fail_write) {
      // Leaves a prefix behind and still reports failure; substr clamps, so a partial larger than
      // the line is harmless.
      s_->content.append(bytes.substr(0, s_->partial.value_or(0)));
      return {ENOSPC, std::system_category()};
    }
    s_->content.append(bytes);
    return {};
  }
  std::error_code flush() override {
    // A failing flush leaves the bytes of the preceding write in the content, so the log has to
    // cut a whole line back, not just a part of one.
    return s_->fail_flush ? std::error_code(EIO, std::system_category()) : std::error_code();
  }
  std::error_code set_length(std::uint64_t length) override {
    ++s_->cuts;
    // Returns before the resize, so the partial line really stays in the content.
    if (s_->fail_cut) return {EROFS, std::system_category()};
    s_->content.resize(length);
    return {};
  }

 private:
  std::shared_ptr<State> s_;
};

std::shared_ptr<EventLog> fake_log(const std::shared_ptr<FakeSink::State>& state) {
  // The starting length is handed over explicitly, since the log needs it as the point to cut back
  // to.
  return std::make_shared<EventLog>(std::make_unique<FakeSink>(state), state->content.size(), "0123456789abcdef", kEventLogPlan);
}

events::NodeRetry retry(std::uint32_t attempt) { return {"hero#1", attempt, "try again"}; }

// Wraps a number in the given count of lists, from the inside out: nested(2) is [[1]]. The value
// is moved at each step, so deep nesting is not copied again and again.
JsonValue nested(std::size_t levels) {
  JsonValue v = 1;
  for (std::size_t i = 0; i < levels; ++i) {
    core::JsonList wrap;
    wrap.push_back(std::move(v));
    v = JsonValue(std::move(wrap));
  }
  return v;
}

TEST(EventLog, BuildsTheEnvelopeInOrderAndWritesTheCanonicalLine) {
  ScratchDir dir;
  auto log = open_event_log(dir / "events.jsonl", "0123456789abcdef", kEventLogPlan);
  ASSERT_TRUE(log.has_value()) << log.error().message();
  events::RunStarted started;
  started.workflow = "hero";
  started.created_at = "2025-03-04T05:06:07.089Z";
  started.charged = {1'500'000};
  auto record = append_run_event(**log, started);
  ASSERT_TRUE(record.has_value()) << record.error();

  std::vector<std::string> names;
  for (const auto& [name, value] : record->as_object()) names.push_back(name);
  // The envelope members come first and the event's own follow. resumed, ceiling_usd and estimate
  // were not set above, yet they are present: unset members are still written.
  EXPECT_EQ(names, (std::vector<std::string>{"kind", "event", "invocation_id", "plan", "offset_ms", "started_at",
                                             "workflow", "created_at", "resumed", "ceiling_usd", "charged_usd",
                                             "estimate"}));
  EXPECT_EQ(record->find("kind")->as_text(), "zu-run-events-v1");
  EXPECT_EQ(record->find("invocation_id")->as_text(), "0123456789abcdef");
  EXPECT_EQ(record->find("plan")->as_text(), kEventLogPlan);
  EXPECT_EQ(record->find("started_at")->as_text(), rfc3339_text((*log)->started_at()));
  // The returned record is the one written: its canonical JSON plus one newline is the entire
  // file.
  EXPECT_EQ(slurp(dir / "events.jsonl"), core::canonical_json(*record) + "\n");
  EXPECT_EQ((*log)->length(), slurp(dir / "events.jsonl").size());
}

TEST(EventLog, StartedAtIsOnRunStartedRecordsOnlyAndTheSameOnEach) {
  auto state = std::make_shared<FakeSink::State>();
  auto log = fake_log(state);
  events::RunStarted started{.workflow = "hero", .created_at = "2025-03-04T05:06:07.089Z"};
  auto first = append_run_event(*log, started);
  // A record of another kind between the two shows that started_at depends on the event and not on
  // its place in the log.
  auto other = append_run_event(*log, retry(1));
  auto second = append_run_event(*log, started);
  ASSERT_TRUE(first && other && second);
  EXPECT_EQ(other->find("started_at"), nullptr);
  ASSERT_NE(first->find("started_at"), nullptr);
  EXPECT_EQ(*first->find("started_at"), *second->find("started_at"));
}

TEST(EventLog, OffsetsCountFromTheOpenAndNeverDecrease) {
  auto state = std::make_shared<FakeSink::State>();
  auto log = fake_log(state);
  std::uint64_t last = 0;
  for (std::uint32_t i = 1; i <= 50; ++i) {
    // Pauses halfway so that time surely passes. The later offsets must then be at least 5, which
    // an offset stuck at zero would miss.
    if (i == 25) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto record = append_run_event(*log, retry(i));
    ASSERT_TRUE(record.has_value());
    std::uint64_t offset = record->find("offset_ms")->as_u64();
    // Equal offsets are allowed, since several appends can fall within one millisecond.
    EXPECT_GE(offset, last);
    last = offset;
  }
  EXPECT_GE(last, 5u);
  // A generous upper bound that an absolute clock value, instead of an offset from the open, would
  // exceed.
  EXPECT_LT(last, 60'000u);
}

TEST(EventLog, ARecordDeeperThan512LevelsIsRefusedAndTheLogStaysUsable) {
  auto state = std::make_shared<FakeSink::State>();
  auto log = fake_log(state);
  // The record is depth 0, its `scopes` member 1: nesting 511 more levels makes 512 in all.
  events::ScopesUpdated fits{nested(511), JsonValue(), JsonValue(), JsonValue()};
  ASSERT_TRUE(append_run_event(*log, fits).has_value());
  const std::size_t after_fit = state->content.size();

  // One list more than the value that just fitted, so its innermost number lies at depth 513.
  events::ScopesUpdated deep{nested(512), JsonValue(), JsonValue(), JsonValue()};
  auto refused = append_run_event(*log, deep);
  ASSERT_FALSE(refused.has_value());
  const std::string text =
      "the scopes_updated event holds a value nested deeper than 512 levels, which the record cannot hold";
  EXPECT_EQ(refused.error().message, text);
  // The depth is judged before anything reaches the sink, so there is nothing to cut back.
  EXPECT_EQ(state->content.size(), after_fit);
  EXPECT_EQ(event_log_error(*log), text);

  EXPECT_TRUE(append_run_event(*log, retry(1)).has_value());
  // A later success does not clear the recorded error.
  EXPECT_EQ(event_log_error(*log), text);
}

TEST(EventLog, AFailedWriteIsCutBackAndTheNextAppendMaySucceed) {
  struct Case {
    const char* name;
    bool fail_write;
    bool fail_flush;
    std::size_t partial;
    std::string error;
  };
  // The second case leaves 20 bytes of the line behind. In the flush case the whole line is
  // already in the sink when the failure comes. All three must end with the same content as
  // before.
  const std::vector<Case> cases = {
      {"write, nothing written", true, false, 0, "No space left on device (os error 28)"},
      {"write, half a line written", true, false, 20, "No space left on device (os error 28)"},
      {"flush", false, true, 0, "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<FakeSink::State>();
    auto log = fake_log(state);
    ASSERT_TRUE(append_run_event(*log, retry(1)).has_value());
    const std::string before = state->content;

    state->fail_write = c.fail_write;
    state->fail_flush = c.fail_flush;
    state->partial = c.partial;
    auto failed = append_run_event(*log, retry(2));
    ASSERT_FALSE(failed.has_value());
    // The append returns the bare system error, while event_log_error puts the name of the event
    // in front of it.
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_EQ(state->content, before);
    // The length must go back together with the content, because the next failure would be cut
    // back to it.
    EXPECT_EQ(log->length(), before.size());
    EXPECT_EQ(event_log_error(*log), "the node_retry event could not be written: " + c.error);

    state->fail_write = state->fail_flush = false;
    ASSERT_TRUE(append_run_event(*log, retry(3)).has_value());
    // The lines of attempts 1 and 3; nothing of attempt 2 is left between them.
    EXPECT_EQ(std::count(state->content.begin(), state->content.end(), '\n'), 2);
    EXPECT_EQ(event_log_error(*log), "the node_retry event could not be written: " + c.error);
  }
}

TEST(EventLog, ACutBackThatFailsBreaksTheLogForGood) {
  auto state = std::make_shared<FakeSink::State>();
  auto log = fake_log(state);
  state->fail_write = true;
  state->partial = 10;
  // With the cut failing as well, 10 bytes of a broken line stay in the log, and a further append
  // would join onto them.
  state->fail_cut = true;
  auto failed = append_run_event(*log, retry(1));
  ASSERT_FALSE(failed.has_value());
  // The caller learns why the write failed; the failed cut shows up only in the refusals that
  // follow.
  EXPECT_EQ(failed.error().message, "No space left on device (os error 28)");
  const std::string first = "the node_retry event could not be written: No space left on device (os error 28)";
  EXPECT_EQ(event_log_error(*log), first);

  // The sink works again from here on, so the refusals below come from the state the log
  // remembers.
  state->fail_write = state->fail_cut = false;
  const std::size_t writes = state->writes;
  for (int i = 0; i < 2; ++i) {
    auto refused = append_run_event(*log, events::Problem{"here", "what"});
    ASSERT_FALSE(refused.has_value());
    // The refusal quotes the original node_retry failure, although a problem event is being
    // appended.
    EXPECT_EQ(refused.error().message,
              first + ", and the part written could not be removed: Read-only file system (os error 30)");
  }
  // The sink was not called at all for the refused events.
  EXPECT_EQ(state->writes, writes);
  EXPECT_EQ(event_log_error(*log), first);
}

TEST(EventLog, ConcurrentAppendersNeverInterleaveTheirLines) {
  ScratchDir dir;
  auto log = open_event_log(dir / "events.jsonl", "0123456789abcdef", kEventLogPlan);
  ASSERT_TRUE(log.has_value());
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it. The other captures are
    // references, which stay valid since the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The text length differs by thread, from 100 to 359 characters, so lines of unequal size
        // compete for the file.
        events::Problem p{"thread " + std::to_string(t), std::string(100 + t * 37, 'x')};
        ASSERT_TRUE(append_run_event(**log, p).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto read = read_events(dir / "events.jsonl");
  ASSERT_TRUE(read.has_value());
  // read_events stops quietly at the first bad line, so mixed lines would show up as fewer than 8
  // * 200 = 1600 records.
  EXPECT_EQ(read->size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<std::string, int> per_thread;
  for (const JsonValue& r : *read) ++per_thread[r.find("where")->as_text()];
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread["thread " + std::to_string(t)], kEach);
  // The length the log keeps in memory must agree with the file after concurrent appends too.
  EXPECT_EQ((*log)->length(), fs::file_size(dir / "events.jsonl"));
}

TEST(EventLog, OpensANewFilePrivateAndAnExistingOneForAppendingOnly) {
  ScratchDir dir;
  auto fresh = open_event_log(dir / "events.jsonl", "0123456789abcdef", kEventLogPlan);
  ASSERT_TRUE(fresh.has_value());
  struct stat st;
  ASSERT_EQ(::stat((dir / "events.jsonl").c_str(), &st), 0);
  // The mask also keeps the set-id and sticky bits, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ((*fresh)->length(), 0u);

  zu::testing::put_file(dir / "old.jsonl", "{\"a\":1}\n");
  ::chmod((dir / "old.jsonl").c_str(), 0640);
  auto old = open_event_log(dir / "old.jsonl", "0123456789abcdef", kEventLogPlan);
  ASSERT_TRUE(old.has_value());
  // The seven characters of the object and its newline: the log starts counting from the existing
  // size.
  EXPECT_EQ((*old)->length(), 8u);
  ASSERT_TRUE(append_run_event(**old, retry(1)).has_value());
  EXPECT_TRUE(slurp(dir / "old.jsonl").starts_with("{\"a\":1}\n{"));
  ASSERT_EQ(::stat((dir / "old.jsonl").c_str(), &st), 0);
  // Opening an existing file must leave its permissions alone; 0640 differs from the 0600 given to
  // new files, so a reset would show.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(EventLog, RefusesALogThatIsASymbolicLink) {
  ScratchDir dir;
  zu::testing::put_file(dir / "victim", "precious\n");
  fs::create_symlink(dir / "victim", dir / "events.jsonl");
  // A link without a target is the other danger: an open that creates files and follows links
  // would make the target.
  fs::create_symlink(dir / "nowhere", dir / "dangling.jsonl");
  for (const char* name : {"events.jsonl", "dangling.jsonl"}) {
    auto log = open_event_log(dir / name, "0123456789abcdef", kEventLogPlan);
    ASSERT_FALSE(log.has_value()) << name;
    EXPECT_EQ(log.error(), std::errc::too_many_symbolic_link_levels) << name;
  }
  EXPECT_EQ(slurp(dir / "victim"), "precious\n");
  // Shows that the refused open created nothing at the far end of the dangling link.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace zu::runtime
