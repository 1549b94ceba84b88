// Run admission writing through the invocation's real event log.

#include <gtest/gtest.h>

#include "runtime/admission/admission_event_log.hpp"
#include "runtime/events/event_readers.hpp"
#include "scratch_dir.hpp"

namespace zu::runtime {
namespace {

// Joins the real admission to a real log file and reads the file back, so the record kinds and
// fields must suit both sides.
TEST(AdmissionEventLog, CancelAndTerminalRecordsReachTheLog) {
  zu::testing::ScratchDir dir;
  auto log = open_event_log(dir / "events.jsonl", "0123456789abcdef", std::string(64, 'p'));
  ASSERT_TRUE(log.has_value());
  StopSignal stop;
  auto admission = RunAdmission::create(stop, admission_event_log(*log));
  EXPECT_EQ(admission->request_cancel(CancelSource::Sdk), CancelAnswer::Accepted);
  core::JsonObject fields;
  fields.emplace("reason", core::JsonValue("sdk"));
  fields.emplace("charged_usd", core::JsonValue(0));
  // The commit needs no finish_run first: the cancel has closed admission, and no work was
  // admitted.
  ASSERT_TRUE(admission->commit_terminal_event("run_cancelled", fields).has_value());

  auto records = read_events(dir / "events.jsonl");
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].find("event")->as_text(), "cancel_requested");
  EXPECT_EQ((*records)[0].find("source")->as_text(), "sdk");
  EXPECT_EQ((*records)[1].find("event")->as_text(), "run_cancelled");
  EXPECT_EQ(*(*records)[1].find("invocation_id"), core::JsonValue("0123456789abcdef"));
  // The record kept in memory equals the line on disk, including the invocation id, which the log
  // added to the fields given above.
  EXPECT_EQ(admission->terminal_record(), (*records)[1]);

  // The log refuses an unknown kind before writing, so the file still holds two records
  // afterwards.
  auto unknown = admission_event_log(*log)->append_run_event("run_exploded", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "run_exploded is not a kind of run event");
  EXPECT_EQ(read_events(dir / "events.jsonl")->size(), 2u);
}

}  // namespace
}  // namespace zu::runtime
