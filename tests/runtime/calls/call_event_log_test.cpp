// The call layer over the invocation's own event log: the records of paid calls as the log writes
// them, checked against the carried schema of the log, and the two things the layer adds to the log's
// append: event names checked against the kinds, and the flush to the disk.

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "call_rig.hpp"
#include "core/documents/document_validation.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/events/event_readers.hpp"

namespace zu::runtime {
namespace {

namespace zt = zu::testing;
using core::JsonValue;
using zt::CallRig;
using zt::json;
using zt::usd;

// Sixty-four characters handed to each log opened in these tests; no assertion reads the value
// back.
const std::string kPlan(64, 'a');

// A log that cannot be read is a non-fatal test failure here and yields an empty list, so callers
// carry on and their own counts fail as well. It reads the file anew on each call, which lets a
// test poll a log that is still being written.
std::vector<JsonValue> records_of(const std::filesystem::path& path) {
  auto records = read_events(path);
  EXPECT_TRUE(records.has_value());
  return records ? *records : std::vector<JsonValue>{};
}

// Each record must have an "event" field, because the result of find is dereferenced unchecked.
std::size_t count_named(const std::vector<JsonValue>& records, std::string_view name) {
  std::size_t n = 0;
  for (const auto& r : records)
    if (r.find("event")->as_text() == name) ++n;
  return n;
}

// Drives four calls through one log: two that are paid, one answered from the store and one
// refused by its step's budget. The expected counts follow from that: two holds and two
// settlements for a#1 and b#1, one refusal for d#1, and three "call" records because the stored
// answer is recorded too.
TEST(CallEventLog, PaidCallsOverTheRunLogWriteWhatItsSchemaAccepts) {
  CallRig rig;
  auto opened = open_event_log(rig.log_path(), "0123456789abcdef", kPlan);
  ASSERT_TRUE(opened);
  auto log = call_event_log(*opened);
  zt::Invocation inv;
  inv.ledger = new_budget_ledger(true, usd(10), log);
  // The invocation is put together by hand because the rig's invoke() would give it a
  // TestEventLog. The ledger and the services must get the same log, or the budget records and the
  // call records would not end up in one file.
  inv.services = new_call_services(std::make_shared<CallEngine>(rig.engine()), inv.ledger, log, "0123456789abcdef",
                                   inv.stop, std::make_shared<SteadyCallClock>());

  // One place on the route: the second call waits for the first, which the test holds open.
  auto latch = std::make_shared<zt::Latch>();
  // The first exchange stays open until the latch is opened; later exchanges fall to the answer
  // below and are not held.
  rig.adapter().script.then(zt::answer_with(usd(0.04), json(R"({"seed": 1})"), {{"image", "one"}}), latch);
  rig.adapter().script.otherwise(zt::answer_with(usd(0.04), json(R"({"seed": 2})"), {{"image", "two"}}));
  auto a = rig.step("a#1");
  auto b = rig.step("b#1");
  // Each step has a context of its own, so the limit of one has to be set in both.
  a.context->concurrency.insert({"image.generate", 1});
  b.context->concurrency.insert({"image.generate", 1});
  auto first = rig.start(inv, a, json(R"({"prompt": "one"})"));
  // Without this wait b#1 could take the only place first, and the order of the two calls would be
  // left to the scheduler.
  ASSERT_TRUE(rig.adapter().exchanges.wait_for_begun(1));
  auto second = rig.start(inv, b, json(R"({"prompt": "two"})"));
  // Polls for at least 10 seconds at most (2000 rounds of 5 ms). When the time runs out the test
  // goes on, and the count of call_waiting below reports the failure.
  for (int i = 0; i < 2000 && count_named(records_of(rig.log_path()), "call_waiting") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Opening the latch any earlier could free the place before b#1 asks for it, and then no
  // call_waiting would be written.
  latch->open();
  ASSERT_TRUE(rig.finish(std::move(first)));
  ASSERT_TRUE(rig.finish(std::move(second)));

  // The stored answer again, for nothing; and a step whose budget cannot hold the route's price.
  auto again = rig.call(inv, rig.step("c#1"), json(R"({"prompt": "one"})"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cached);
  auto poor = rig.step("d#1");
  // The scripted answers cost $0.04 and would fit in $0.05; the refusal comes from the route's
  // high price of $0.10, which has to be held before the call.
  poor.context->budgets.push_back(StepBudget{"small", usd(0.05)});
  EXPECT_EQ(zt::rpc_of(rig.call(inv, poor, json(R"({"prompt": "three"})"))).code, -32014);

  auto records = records_of(rig.log_path());
  for (const auto& [name, n] : std::vector<std::pair<std::string, std::size_t>>{{"budget_reserved", 2},
                                                                                 {"budget_settled", 2},
                                                                                 {"budget_refused", 1},
                                                                                 {"call_waiting", 1},
                                                                                 {"call_admitted", 1},
                                                                                 {"call", 3}})
    EXPECT_EQ(count_named(records, name), n) << name;
  for (const auto& record : records) {
    EXPECT_EQ(record.find("invocation_id")->as_text(), "0123456789abcdef");
    auto valid = core::validate_document(core::DocumentKind::RunEvents, record, "events.jsonl line");
    EXPECT_TRUE(valid) << core::canonical_json(record) << ": " << (valid ? "" : valid.error().message);
  }
  zt::expect_holds_settled_once(rig.log_path());
}

// A sink whose flush fails as a full or failing disk does.
class SinkThatCannotSync final : public EventSink {
 public:
  std::error_code write_all(std::string_view bytes) override {
    written += bytes;
    return {};
  }
  std::error_code flush() override { return {}; }
  // Cuts the kept text just as a file would be cut, so the sink behaves like a real one in
  // everything but the sync.
  std::error_code set_length(std::uint64_t length) override {
    written.resize(length);
    return {};
  }
  std::error_code sync_data() override { return {EIO, std::system_category()}; }
  std::string written;
};

// Goes through three cases: a name that is no kind is refused before anything is written, a known
// name reaches a real file, and an error from the sink's sync comes back with the log's own
// wording while the line remains.
TEST(CallEventLog, NamesAreKindsAndAFailedFlushIsTheLogsToWord) {
  zt::ScratchFolder dir;
  auto opened = open_event_log(dir / "events.jsonl", "0123456789abcdef", kPlan);
  ASSERT_TRUE(opened);
  auto log = call_event_log(*opened);
  core::JsonObject fields;
  fields.insert({"node_id", JsonValue("a#1/x.1")});
  fields.insert({"amount_usd", core::micros_to_value(usd(0.1))});

  auto unknown = log->append_run_event("budget_held", fields);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "budget_held is not a kind of run event");
  EXPECT_EQ((*opened)->length(), 0u) << "a refused name touches nothing";

  auto written = log->append_run_event("budget_reserved", fields);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->find("event")->as_text(), "budget_reserved");
  EXPECT_TRUE(log->sync_data()) << "a file on the disk flushes";
  auto records = records_of(dir / "events.jsonl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].find("node_id")->as_text(), "a#1/x.1");

  auto sink = std::make_unique<SinkThatCannotSync>();
  // The log takes ownership of the sink, so this plain pointer is the only way to look at the
  // written bytes; it is valid only as long as the log behind `failing` lives.
  SinkThatCannotSync* lines = sink.get();
  auto failing = call_event_log(std::make_shared<EventLog>(std::move(sink), 0, "0123456789abcdef", kPlan));
  // The append succeeds because write_all and flush report no error; the failure shows only when
  // sync_data is asked for.
  ASSERT_TRUE(failing->append_run_event("budget_reserved", fields));
  auto synced = failing->sync_data();
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message, core::io_error_text(std::error_code(EIO, std::system_category())));
  EXPECT_NE(lines->written.find("budget_reserved"), std::string::npos) << "the line stays; only its flush failed";
}

}  // namespace
}  // namespace zu::runtime
