// Long jobs: the job record written before anything is sent and moved through its states, what a
// later call of the key does with each state, stops during submission and collection, unknown
// outcomes kept as notes, and the charges of each way a job ends.

#include <gtest/gtest.h>

#include "call_rig.hpp"
#include "runtime/calls/paid_call.hpp"
#include "runtime/store/records/call_record.hpp"
#include "runtime/store/records/job_record.hpp"

namespace zu::runtime {
namespace {

namespace zt = zu::testing;
namespace fs = std::filesystem;
using core::JsonValue;
using core::Usd;
using std::chrono::seconds;
using zt::CallRig;
using zt::events_named;
using zt::json;
using zt::read_event_lines;
using zt::usd;

// The one request these tests send. The call key is computed from it, so key_of, record_of and the
// calls themselves meet on the same job record only while they all use this text.
const char* const kRequest = R"({"prompt": "a storm"})";

// Recomputes the key a call gets from its capability, route digest, request and take 1. The step
// instance is not among the inputs, so clip#1 and clip#2 share a key, and so do two rigs whose
// routes are equal.
std::string key_of(CallRig& rig) {
  const auto& route = *rig.route("video.generate");
  return call_key("video.generate", core::route_digest(route), json(kRequest), Take{1});
}

// Reads the job record straight from the store, so a test sees what a later run would find. An
// empty optional means no record is kept. The outer result is unwrapped here, so this helper suits
// only tests whose record can be read.
std::optional<JobRecord> job_of(CallRig& rig) { return *read_job_record_file(rig.store(), key_of(rig)); }

// Gives each settlement in log order as the amount charged and whether the provider reported it.
// {$1, false} is a whole hold charged because no cost came back, while {$0.40, true} is the
// provider's own figure.
std::vector<std::pair<Usd, bool>> settled(CallRig& rig) {
  std::vector<std::pair<Usd, bool>> out;
  for (const auto& r : events_named(read_event_lines(rig.log_path()), "budget_settled"))
    out.emplace_back(core::usd_to_micros(r.find("charged_usd")), r.find("reported")->as_bool());
  return out;
}

// Builds by hand the record that a call of kRequest looks up, so a test can start from a chosen
// state without running a job first. The handle and the note stay empty unless given.
JobRecord record_of(CallRig& rig, JobState state, std::optional<JsonValue> handle = {},
                    std::optional<std::string> note = {}) {
  JobRecord record;
  record.key = key_of(rig);
  record.capability = "video.generate";
  record.route = CallRoute{"clip@prov", core::route_digest(*rig.route("video.generate"))};
  record.request = json(kRequest);
  record.take = {1};
  record.state = state;
  record.handle = std::move(handle);
  record.note = std::move(note);
  return record;
}

// The handle the scripted provider returns for a submission. Comparing it with the stored record
// and with what collection receives shows that it passes through the store unchanged.
const JsonValue kHandle = json(R"({"job": "j-17"})");

// Two latches hold the call inside its submission and then inside its collection, so the record
// can be read at moments that would otherwise pass unseen.
TEST(LongJob, TheRecordGoesFromSubmittingToSubmittedToGone) {
  CallRig rig;
  auto submit_latch = std::make_shared<zt::Latch>();
  auto collect_latch = std::make_shared<zt::Latch>();
  rig.jobs().submits.then(kHandle, submit_latch);
  rig.jobs().collects.then(zt::answer_with(usd(0.4), JsonValue(nullptr), {{"video", "frames"}}), collect_latch);
  auto inv = rig.invoke();
  auto step = rig.step("clip#1", {"video.generate"});
  auto handle = rig.start(inv, step, json(kRequest), "video.generate");
  // The record is read while the provider has yet to answer, which proves it was written before
  // sending. No handle can exist at this point.
  ASSERT_TRUE(rig.jobs().submitted.wait_for_begun(1));
  auto during = job_of(rig);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->state, JobState::Submitting);
  EXPECT_FALSE(during->handle);
  submit_latch->open();
  // Collection needs the handle, so once it has begun the record must already have moved on.
  // Having the handle on disk by now is what lets a later run take up the same job.
  ASSERT_TRUE(rig.jobs().collected.wait_for_begun(1));
  auto collecting = job_of(rig);
  ASSERT_TRUE(collecting);
  EXPECT_EQ(collecting->state, JobState::Submitted);
  EXPECT_EQ(collecting->handle, kHandle);
  collect_latch->open();
  auto outcome = rig.finish(std::move(handle));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->cost_usd, usd(0.4));
  EXPECT_FALSE(job_of(rig)) << "removed once the answer is stored and reported";
  EXPECT_EQ(rig.jobs().handles(), std::vector<JsonValue>{kHandle});
  // One hold covers submission and collection together: a single reservation, a single settlement
  // at the reported $0.40, and the call event last.
  EXPECT_EQ(inv.log->names(), (std::vector<std::string>{"budget_reserved", "budget_settled", "call"}));
  EXPECT_EQ(settled(rig), (std::vector<std::pair<Usd, bool>>{{usd(0.4), true}}));
}

// A submission cut off midway may or may not have reached the provider. The record therefore stays
// Submitting, and later calls of the key are turned away instead of risking a second paid job.
TEST(LongJob, AStopDuringSubmissionLeavesItUnsettledForEveryLaterCall) {
  CallRig rig;
  rig.jobs().submits.then(kHandle, std::make_shared<zt::Latch>());  // never opened
  auto inv = rig.invoke();
  auto handle = rig.start(inv, rig.step("clip#1", {"video.generate"}), json(kRequest), "video.generate");
  ASSERT_TRUE(rig.jobs().submitted.wait_for_begun(1));
  // The stop comes only after the submission has begun; raised sooner, it could end a call that
  // had sent nothing.
  inv.stop.raise();
  auto outcome = rig.finish(std::move(handle));
  EXPECT_TRUE(!outcome && outcome.error().is_stopped());
  EXPECT_EQ(job_of(rig)->state, JobState::Submitting);
  EXPECT_EQ(settled(rig), (std::vector<std::pair<Usd, bool>>{{usd(1), false}})) << "the whole hold is charged";

  auto next = rig.invoke();
  auto again = rig.call(next, rig.step("clip#1", {"video.generate"}), json(kRequest), "video.generate");
  const RpcError& error = zt::rpc_of(again);
  EXPECT_EQ(error.code, -32017);
  EXPECT_EQ(error.message, unsettled_message("video.generate", "clip@prov", "1", key_of(rig)));
  // The check above compares the message with the function that builds it, so this one pins the
  // opening words themselves. Searching backwards from position 0 makes rfind a starts-with test.
  EXPECT_EQ(error.message.rfind("video.generate on clip@prov (take 1) was being submitted when a run stopped", 0), 0u);
  EXPECT_EQ(error.data->find("reason"), nullptr) << "no note, no reason";
  EXPECT_EQ(rig.jobs().submitted.begun(), 1u) << "never submitted twice";
  // The refusal comes before any hold is reserved, so the second run writes no event at all.
  EXPECT_EQ(next.log->appends(), 0u);
}

TEST(LongJob, AnUnknownOutcomeIsKeptAsARedactedNote) {
  CallRig rig;
  rig.jobs().secrets = {core::share_text("sk-live-0123456789")};
  // The text carries a line break followed by a space as well as the secret. Both must be dealt
  // with before it is stored or shown: the break and the space become one space, and the secret
  // becomes [redacted].
  rig.jobs().submits.then(zt::uncertain("the gateway hung up\n after key sk-live-0123456789 was sent"));
  auto inv = rig.invoke();
  auto first = rig.call(inv, rig.step("clip#1", {"video.generate"}), json(kRequest), "video.generate");
  const std::string note = "the gateway hung up after key [redacted] was sent";
  // No run stopped: the step's failure says what the provider answered, and how to settle it.
  const std::string message =
      "video.generate on clip@prov (take 1) was submitted, and nobody can say whether the provider took it: " + note +
      ". Check the provider's dashboard, then run zezuv-ud jobs --forget " + key_of(rig) + " to submit it again";
  EXPECT_EQ(zt::rpc_of(first).code, -32017);
  EXPECT_EQ(zt::rpc_of(first).message, message);
  EXPECT_EQ(zt::rpc_of(first).data->find("reason")->as_text(), note);
  auto record = job_of(rig);
  ASSERT_TRUE(record);
  // The state is the same as after a stop during submission; the note is what tells the two apart
  // and picks the wording of the message.
  EXPECT_EQ(record->state, JobState::Submitting);
  EXPECT_EQ(record->note, note);
  EXPECT_EQ(settled(rig), (std::vector<std::pair<Usd, bool>>{{usd(1), false}}));
  auto next = rig.invoke();
  // Another step instance asks this time. It meets the same record because the key does not depend
  // on the instance.
  auto again = rig.call(next, rig.step("clip#2", {"video.generate"}), json(kRequest), "video.generate");
  EXPECT_EQ(zt::rpc_of(again).message, message) << "a later run says the same";
  EXPECT_EQ(zt::rpc_of(again).data->find("reason")->as_text(), note);
  EXPECT_EQ(rig.jobs().submitted.begun(), 1u) << "never submitted twice";
}

// Once the handle is stored, a stop loses nothing: the next run collects the same job. The first
// run has already charged the whole $1 hold, so the resumed call reserves nothing and costs
// nothing.
TEST(LongJob, AStopWhileCollectingIsResumedWithoutANewCharge) {
  CallRig rig;
  rig.jobs().submits.then(kHandle);
  rig.jobs().collects.then(zt::answer_with(usd(0.4)), std::make_shared<zt::Latch>());  // never opened
  auto inv = rig.invoke();
  auto handle = rig.start(inv, rig.step("clip#1", {"video.generate"}), json(kRequest), "video.generate");
  ASSERT_TRUE(rig.jobs().collected.wait_for_begun(1));
  inv.stop.raise();
  auto outcome = rig.finish(std::move(handle));
  EXPECT_TRUE(!outcome && outcome.error().is_stopped());
  EXPECT_EQ(job_of(rig)->state, JobState::Submitted);
  EXPECT_EQ(settled(rig), (std::vector<std::pair<Usd, bool>>{{usd(1), false}}));

  // The stopped collection used up the first scripted answer, so the resumed one needs an answer
  // of its own.
  rig.jobs().collects.then(zt::answer_with(usd(0.4), JsonValue(nullptr), {{"video", "frames"}}));
  auto next = rig.invoke();
  // The new ledger is rebuilt from the event log and already counts the $1, so the job must not be
  // charged again when it is collected.
  EXPECT_EQ(next.ledger->charged_total(), usd(1));
  auto step = rig.step("clip#1", {"video.generate"});
  auto resumed = rig.call(next, step, json(kRequest), "video.generate");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(rig.jobs().submitted.begun(), 1u);
  EXPECT_EQ(rig.jobs().handles(), (std::vector<JsonValue>{kHandle, kHandle}));
  EXPECT_EQ(next.log->names(), std::vector<std::string>{"call"}) << "nothing reserved";
  // The provider reports $0.40 here, yet the call event and the step's tally both show zero, since
  // the earlier settlement has paid for the job.
  EXPECT_EQ(*read_event_lines(rig.log_path()).back().find("cost_usd"), JsonValue(0));
  EXPECT_EQ(read_step_charge(*step.tally), Usd{0});
  EXPECT_FALSE(job_of(rig));
}

TEST(LongJob, EachEndOfACollectionByTheTable) {
  struct Case {
    const char* name;
    CollectResult collect;
    std::string message;
    JobState after;
    std::pair<Usd, bool> settlement;
  };
  // Two questions decide each row. Whether the job is over sets the state: a final failure becomes
  // Settled, while an unsent or retryable collection stays Submitted for a later run. Whether a
  // cost was reported sets the charge: $0.30 if it was, otherwise the whole $1 hold.
  const Case cases[] = {
      {"ended with a cost", zt::failed("the job was cancelled", false, usd(0.3)),
       "video.generate on clip@prov failed: the job was cancelled", JobState::Settled, {usd(0.3), true}},
      {"ended without one", zt::failed("the job expired", false), "video.generate on clip@prov failed: the job expired",
       JobState::Settled, {usd(1), false}},
      {"not finished", zt::not_sent("not finished yet; it is collected on the next run"),
       "video.generate on clip@prov failed: not finished yet; it is collected on the next run", JobState::Submitted,
       {usd(1), false}},
      {"not finished either", zt::failed("HTTP 503", true),
       "video.generate on clip@prov failed: HTTP 503", JobState::Submitted, {usd(1), false}},
  };
  for (const auto& c : cases) {
    CallRig rig;
    rig.jobs().submits.then(kHandle);
    rig.jobs().collects.then(c.collect);
    auto inv = rig.invoke();
    auto outcome = rig.call(inv, rig.step("clip#1", {"video.generate"}), json(kRequest), "video.generate");
    EXPECT_EQ(zt::rpc_of(outcome).code, -32016) << c.name;
    EXPECT_EQ(zt::rpc_of(outcome).message, c.message) << c.name;
    auto record = job_of(rig);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->state, c.after) << c.name;
    // The handle is kept in both states, so even a settled record still names the provider's job.
    EXPECT_EQ(record->handle, kHandle) << c.name;
    EXPECT_EQ(settled(rig), (std::vector<std::pair<Usd, bool>>{c.settlement})) << c.name;
    zt::expect_holds_settled_once(rig.log_path());
  }
}

// The job ran and was paid for even though its output is turned down, so the reported $0.20 is
// charged. Collecting again would bring back the same output, hence the single collection.
TEST(LongJob, ARefusedOutputSettlesTheRecordAndIsNotRetried) {
  CallRig rig;
  rig.jobs().check = [](const CallInput&, const ProviderAnswer&) -> AnswerCheck {
    return std::unexpected(std::string("the answer carries no video"));
  };
  rig.jobs().submits.then(kHandle);
  rig.jobs().collects.then(zt::answer_with(usd(0.2)));
  auto inv = rig.invoke();
  auto outcome = rig.call(inv, rig.step("clip#1", {"video.generate"}), json(kRequest), "video.generate");
  EXPECT_EQ(zt::rpc_of(outcome).message, "video.generate on clip@prov failed: the answer carries no video");
  EXPECT_EQ(job_of(rig)->state, JobState::Settled);
  EXPECT_EQ(settled(rig), (std::vector<std::pair<Usd, bool>>{{usd(0.2), true}}));
  EXPECT_EQ(rig.jobs().collected.begun(), 1u);
}

// Nothing reached the provider in any of the six tries, so no job can exist and the record is
// removed. The tries share one hold, which is settled once at zero.
TEST(LongJob, SixUnsentSubmissionsLeaveNoRecord) {
  CallRig rig(true);
  rig.jobs().submits.otherwise(zt::not_sent("connection refused"));
  auto inv = rig.invoke();
  auto outcome = rig.call_advancing(inv, rig.step("clip#1", {"video.generate"}), json(kRequest), "video.generate");
  EXPECT_EQ(zt::rpc_of(outcome).message, "video.generate on clip@prov failed: connection refused");
  EXPECT_EQ(rig.jobs().submitted.begun(), 6u);
  EXPECT_FALSE(job_of(rig));
  EXPECT_EQ(settled(rig), (std::vector<std::pair<Usd, bool>>{{Usd{0}, true}}));
}

TEST(LongJob, ARetryableFailedSubmissionIsSettledUntilItIsSubmittedAgain) {
  CallRig rig(true);
  rig.jobs().submits.then(zt::failed("HTTP 500", true, usd(0.05)));
  rig.jobs().submits.then(kHandle);
  rig.jobs().collects.then(zt::answer_with(usd(0.4), JsonValue(nullptr), {{"video", "frames"}}));
  auto inv = rig.invoke();
  auto handle = rig.start(inv, rig.step("clip#1", {"video.generate"}), json(kRequest), "video.generate");
  // A sleeper on the clock means the call is waiting between its two tries, the only moment when
  // the record of the failed first submission can be seen.
  ASSERT_TRUE(rig.clock().wait_for_sleepers(1));
  auto between = job_of(rig);
  ASSERT_TRUE(between);
  EXPECT_EQ(between->state, JobState::Settled);
  EXPECT_FALSE(between->handle);
  rig.clock().advance(seconds(1));
  auto outcome = rig.finish(std::move(handle));
  ASSERT_TRUE(outcome);
  // Unlike an unsent try, a failed one settles its own hold and the next try reserves a new one.
  // The outcome adds them up: $0.05 + $0.40 = $0.45.
  EXPECT_EQ(settled(rig), (std::vector<std::pair<Usd, bool>>{{usd(0.05), true}, {usd(0.4), true}}));
  EXPECT_EQ(outcome->cost_usd, usd(0.45)) << "the call charged both";
}

TEST(LongJob, WhatAnEarlierRecordSaysDecidesTheCall) {
  struct Case {
    const char* name;
    std::optional<JobRecord> record;
    std::string capability;
    std::optional<std::int64_t> code;  // none: the call submits
    bool reason;
  };
  // This rig only builds the records. They fit the fresh rig of each case because the key and the
  // route digest come from equal routes and requests, not from the store.
  CallRig shape;
  const Case cases[] = {
      {"settled", record_of(shape, JobState::Settled, kHandle), "video.generate", std::nullopt, false},
      {"submitting with a note", record_of(shape, JobState::Submitting, {}, "it hung up"), "video.generate", -32017, true},
  };
  for (const auto& c : cases) {
    CallRig rig;
    ASSERT_TRUE(save_job_record(rig.store(), *c.record));
    auto inv = rig.invoke();
    auto outcome = rig.call(inv, rig.step("clip#1", {"video.generate"}), json(kRequest), c.capability);
    // A settled record leaves no open question, so the call submits anew. A submitting one blocks
    // the call before anything is sent, and its note comes back as the reason.
    if (c.code) {
      EXPECT_EQ(zt::rpc_of(outcome).code, *c.code) << c.name;
      EXPECT_EQ(zt::rpc_of(outcome).data->find("reason") != nullptr, c.reason) << c.name;
      EXPECT_EQ(rig.jobs().submitted.begun(), 0u);
    } else {
      EXPECT_TRUE(outcome) << c.name;
      EXPECT_EQ(rig.jobs().submitted.begun(), 1u) << c.name;
    }
  }
}

// Only an adapter that handles jobs can collect a stored handle. Without one the call must not
// start a new exchange for a job that may still be running, so it reports the record as unsettled.
TEST(LongJob, ASubmittedRecordWithoutAJobAdapterIsUnsettled) {
  CallRig rig;
  // The same key served by a one-exchange adapter now.
  rig.registry().add("video.generate", "prov", RegistryEntry{std::make_shared<zt::ScriptedCallAdapter>()});
  ASSERT_TRUE(save_job_record(rig.store(), record_of(rig, JobState::Submitted, kHandle)));
  auto inv = rig.invoke();
  auto outcome = rig.call(inv, rig.step("clip#1", {"video.generate"}), json(kRequest), "video.generate");
  EXPECT_EQ(zt::rpc_of(outcome).code, -32017);
}

TEST(LongJob, AnUnreadableJobRecordFailsTheCallNamingIt) {
  CallRig rig;
  zt::write_file(rig.store().root() / "jobs" / (key_of(rig) + ".json"), "{not json");
  auto inv = rig.invoke();
  auto outcome = rig.call(inv, rig.step("clip#1", {"video.generate"}), json(kRequest), "video.generate");
  ASSERT_FALSE(outcome);
  ASSERT_NE(outcome.error().internal_text(), nullptr);
  // Only the start of the text is compared, since what follows the colon is the reader's own
  // account of the damage. The error is internal, not one of the coded errors, and it comes before
  // anything is reserved.
  EXPECT_EQ(outcome.error().internal_text()->rfind("the job record jobs/" + key_of(rig) + ".json is unreadable: ", 0), 0u)
      << *outcome.error().internal_text();
  EXPECT_EQ(inv.log->appends(), 0u);
}

}  // namespace
}  // namespace zu::runtime
