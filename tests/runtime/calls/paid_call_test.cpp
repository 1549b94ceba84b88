// Paid calls end to end on a real store and event log: the exact events of a call and of its reuse,
// what routing refuses before anything is reserved, the live checks, stored records that cannot be
// trusted, and the mends: the answer kept before its hold is settled, the hold flushed to the disk
// before the provider is asked.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "call_rig.hpp"
#include "runtime/store/records/call_record.hpp"
#include "runtime/store/records/job_record.hpp"

namespace zu::runtime {
namespace {

namespace zt = zu::testing;
namespace fs = std::filesystem;
using core::JsonValue;
using zt::CallRig;
using zt::events_named;
using zt::json;
using zt::read_event_lines;
using zt::usd;

// Lists the member names in the order the object yields them, so a comparison with a vector checks
// their order as well as their presence.
std::vector<std::string> keys_of(const JsonValue& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// Follows one paid call through its events, its stored record and its charge, then repeats the
// same request in a second invocation to show that the record replaces the exchange.
TEST(PaidCall, ReservesSettlesRecordsAndReportsThenAnswersFromTheRecord) {
  CallRig rig;
  rig.adapter().script.then(zt::answer_with(usd(0.04), json(R"({"seed": 7})"), {{"image", "png bytes"}}));
  auto first = rig.invoke();
  auto step = rig.step("draw#1");
  auto outcome = rig.call(first, step, json(R"({"prompt": "a cat"})"));
  ASSERT_TRUE(outcome) << (outcome ? "" : outcome.error().rpc() ? outcome.error().rpc()->message : "?");
  EXPECT_FALSE(outcome->cached);
  EXPECT_EQ(outcome->cost_usd, usd(0.04));
  EXPECT_EQ(outcome->data, json(R"({"seed": 7})"));
  ASSERT_EQ(outcome->files.size(), 1u);
  const core::FileRef& image = outcome->files.begin()->second;
  EXPECT_EQ(image.kind, "image/png");
  // A digest in the outcome is not enough: the step can use the file only once it is in its own
  // set of run files, so the call has to add it there.
  EXPECT_TRUE(step.files->lookup_run_file(image.digest)) << "the answer's files are handed to the attempt";
  EXPECT_EQ(read_step_charge(*step.tally), usd(0.04));

  auto records = read_event_lines(rig.log_path());
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.find("event")->as_text());
  EXPECT_EQ(names, (std::vector<std::string>{"budget_reserved", "budget_settled", "call"}));
  const JsonValue& reserved = records[0];
  // A hold label is the step instance, a slash, the invocation's tag, and a number counted within
  // the invocation. This is the first hold, hence .1.
  EXPECT_EQ(reserved.find("node_id")->as_text(), "draw#1/inv1.1");
  EXPECT_EQ(reserved.find("call")->as_text(), outcome->key);
  // The hold takes the route's full $0.10 because the real cost is unknown until the answer
  // arrives. Settlement then charges the reported $0.04 and frees the rest.
  EXPECT_EQ(*reserved.find("amount_usd"), core::micros_to_value(usd(0.10)));
  EXPECT_EQ(*records[1].find("charged_usd"), core::micros_to_value(usd(0.04)));
  EXPECT_EQ(*records[1].find("reported"), JsonValue(true));
  const JsonValue& call = records[2];
  EXPECT_EQ(call.find("id")->as_text(), "draw#1");
  EXPECT_EQ(call.find("capability")->as_text(), "image.generate");
  EXPECT_EQ(call.find("route")->as_text(), "pic@prov");
  EXPECT_EQ(call.find("call")->as_text(), outcome->key);
  EXPECT_EQ(*call.find("cached"), JsonValue(false));
  EXPECT_EQ(*call.find("cost_usd"), core::micros_to_value(usd(0.04)));
  EXPECT_EQ(call.find("stand_in"), nullptr);
  // The hold was flushed to the disk once, right after it was appended and before the exchange.
  EXPECT_EQ(first.log->lines_at_syncs(), std::vector<std::size_t>{1});
  EXPECT_EQ(rig.adapter().exchanges.begun(), 1u);
  EXPECT_EQ(rig.adapter().exchanges.attempts(), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(load_call_record(rig.store(), outcome->key));

  // A later invocation over the same store and log answers from the record, for nothing.
  auto second = rig.invoke();
  EXPECT_EQ(second.ledger->charged_total(), usd(0.04)) << "the rebuilt ledger counts the first charge";
  auto again_step = rig.step("draw#1");
  auto again = rig.call(second, again_step, json(R"({"prompt": "a cat"})"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cached);
  EXPECT_EQ(again->cost_usd, usd(0));
  EXPECT_EQ(again->key, outcome->key);
  EXPECT_EQ(again->data, outcome->data);
  EXPECT_EQ(rig.adapter().exchanges.begun(), 1u) << "no second exchange";
  // Reuse writes a call event but no budget events, so the log still shows who used the answer
  // without counting its cost twice.
  EXPECT_EQ(second.log->names(), std::vector<std::string>{"call"});
  auto last = read_event_lines(rig.log_path()).back();
  EXPECT_EQ(*last.find("cached"), JsonValue(true));
  EXPECT_EQ(*last.find("cost_usd"), JsonValue(0));
  EXPECT_EQ(second.ledger->charged_total(), usd(0.04));
  zt::expect_holds_settled_once(rig.log_path());
}

// Each case fails on the way to a route or on the request itself, before a key exists. The shared
// invocation must therefore end with no events, no charge and no exchange.
TEST(PaidCall, RoutingRefusesBeforeAnythingIsReservedChargedOrRecorded) {
  CallRig rig;
  struct Case {
    const char* name;
    std::string capability;
    std::string request;
    std::int64_t code;
    std::string message;
    bool route_in_data;
  };
  // Sixty-four hex digits have the form of a digest, so the request passes as a file reference and
  // fails only because the step holds no such file.
  const std::string digest(64, 'a');
  // In the list case the entry "x" is passed over and the error names refs[1], the first entry
  // that has the form of a digest but is unknown. Messages give the path inside the request so
  // that the faulty value can be found.
  const Case cases[] = {
      {"undeclared", "video.generate", R"({"prompt": "x"})", -32010, "zu/test@1 calls video.generate without declaring it",
       true},
      {"no route", "mesh.generate", R"({})", -32012, "no route serves mesh.generate for s#1", false},
      {"not an object", "image.generate", R"([1, 2])", -32602, "a capability request is a JSON object", true},
      {"unknown file", "image.generate", R"({"image": {"file": ")" + digest + R"("}})", -32024,
       "request.image names the file " + digest + ", which this run was not handed", true},
      {"unknown file in a list", "image.generate", R"({"refs": [{"file": "x"}, {"file": ")" + digest + R"("}]})",
       -32024, "request.refs[1] names the file " + digest + ", which this run was not handed", true},
      {"reserved shape", "image.generate", R"({"x": {"missing": true}})", -32602,
       "request.x: an object holding only `missing` in this shape is reserved for ZU's own values", true},
  };
  auto inv = rig.invoke();
  for (const auto& c : cases) {
    auto step = rig.step("s#1", {"image.generate", "mesh.generate"});
    // A route bound to a capability the type does not declare does not make it declared.
    step.context->routes.insert(
        {"video.generate", StepRoute{rig.route("video.generate"), core::route_digest(*rig.route("video.generate"))}});
    auto outcome = rig.call(inv, step, json(c.request), c.capability);
    const RpcError& error = zt::rpc_of(outcome);
    EXPECT_EQ(error.code, c.code) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
    ASSERT_TRUE(error.data && error.data->is_object()) << c.name;
    EXPECT_EQ(error.data->find("capability")->as_text(), c.capability) << c.name;
    // The route appears in the error data only when one was found, so the case with no route for
    // its capability is the one that lacks it.
    EXPECT_EQ(error.data->find("route") != nullptr, c.route_in_data) << c.name;
    EXPECT_EQ(error.data->find("key"), nullptr) << c.name;
  }
  EXPECT_EQ(inv.log->appends(), 0u);
  EXPECT_EQ(inv.ledger->charged_total(), usd(0));
  EXPECT_EQ(rig.adapter().exchanges.begun(), 0u);
  // Not even the folder for call records is created, which shows that nothing tried to store an
  // answer.
  EXPECT_FALSE(fs::exists(rig.store().root() / "calls"));
}

// The count is taken before the request is looked at. With a limit of 2, one good call and one
// malformed call use it up, and the third is refused although only one exchange was paid for.
TEST(PaidCall, TheDeclaredCountIsUsedUpByRefusedCallsToo) {
  CallRig rig;
  auto inv = rig.invoke();
  auto step = rig.step("s#1", {"image.generate"}, 2);
  EXPECT_TRUE(rig.call(inv, step, json(R"({"prompt": "one"})")));
  EXPECT_EQ(zt::rpc_of(rig.call(inv, step, json("[]"))).code, -32602) << "refused, but counted";
  auto third = rig.call(inv, step, json(R"({"prompt": "three"})"));
  EXPECT_EQ(zt::rpc_of(third).code, -32011);
  EXPECT_EQ(zt::rpc_of(third).message, "zu/test@1 declared at most 2 image.generate calls");
  // A capability that is declared but has no route still counts.
  auto routeless = rig.step("t#1", {"mesh.generate"}, 1);
  EXPECT_EQ(zt::rpc_of(rig.call(inv, routeless, json("{}"), "mesh.generate")).code, -32012);
  EXPECT_EQ(zt::rpc_of(rig.call(inv, routeless, json("{}"), "mesh.generate")).code, -32011);
}

// The order matters because one call can fail several checks at once, and the message should name
// the first thing to put right.
TEST(PaidCall, LiveChecksComeInTheirOrder) {
  struct Case {
    const char* name;
    bool live;
    bool ledger;
    std::optional<core::Usd> ceiling;
    std::vector<std::string> own_plan;
    std::string provider;
    std::int64_t code;
    std::string message;
  };
  // The provider "elsewhere" has no adapter in either of the last two rows. With a ceiling of 0
  // the missing ceiling is reported first; with a ceiling of $5 that check passes and the missing
  // adapter comes to light. A run without a ledger is answered just like one that is not live.
  const Case cases[] = {
      {"not live", false, true, usd(5), {}, "prov", -32013, "image.generate on pic@prov is a paid call; run with --live"},
      {"planning", true, false, usd(5), {}, "prov", -32013, "image.generate on pic@prov is a paid call; run with --live"},
      {"no ceiling, not own plan", true, true, usd(0), {"codex"}, "elsewhere", -32013,
       "image.generate on pic@elsewhere is a paid call, and this run has no ceiling: pass --max-usd (only calls on "
       "your own plan, such as imagegen@codex, run without one)"},
      {"no adapter", true, true, usd(5), {}, "elsewhere", -32012, "no adapter serves image.generate on pic@elsewhere"},
  };
  for (const auto& c : cases) {
    CallRig rig;
    rig.engine().live = c.live;
    // The route is replaced before the step is made, so that the step is bound to the new provider
    // and its digest.
    rig.route("image.generate") = zt::make_route("image.generate", "pic", c.provider, usd(0.1));
    auto inv = rig.invoke(c.ceiling);
    if (!c.own_plan.empty()) inv.ledger->with_own_plan_providers({c.own_plan.begin(), c.own_plan.end()});
    if (!c.ledger) inv.services->ledger = nullptr;
    auto step = rig.step("s#1");
    auto outcome = rig.call(inv, step, json(R"({"prompt": "p"})"));
    const RpcError& error = zt::rpc_of(outcome);
    EXPECT_EQ(error.code, c.code) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
    EXPECT_TRUE(error.data->find("key")) << "the paid call's errors name the key";
    EXPECT_EQ(inv.log->appends(), 0u) << c.name;
  }
}

// Reuse costs nothing, so it needs no live run. It does need the answer's files: a record that
// points to a missing file counts as no record, and the call is judged as a new one.
TEST(PaidCall, AStoredRecordServesEveryKindOfRunUnlessItCannotBeTrusted) {
  CallRig rig;
  rig.adapter().script.otherwise(zt::answer_with(usd(0.01), JsonValue(nullptr), {{"image", "pixels"}}));
  auto live = rig.invoke();
  auto step = rig.step("s#1");
  auto made = rig.call(live, step, json(R"({"prompt": "p"})"));
  ASSERT_TRUE(made);
  // A run that is not live reuses it.
  rig.engine().live = false;
  auto offline = rig.invoke();
  auto reused = rig.call(offline, rig.step("s#1"), json(R"({"prompt": "p"})"));
  ASSERT_TRUE(reused);
  EXPECT_TRUE(reused->cached);
  // Once one of its files has left the store, the record is silently ignored.
  fs::path stored = *digest_path(rig.store(), made->files.begin()->second.digest);
  // Removing a file requires write permission on its folder, so the folder is opened up first.
  fs::permissions(stored.parent_path(), fs::perms::owner_all);
  fs::remove(stored);
  // With the record ignored this is a new paid call in a run that is not live, hence the same
  // refusal as for a call never made before.
  auto gone = rig.call(offline, rig.step("s#1"), json(R"({"prompt": "p"})"));
  EXPECT_EQ(zt::rpc_of(gone).code, -32013);
  rig.engine().live = true;
  auto again = rig.invoke();
  auto paid_again = rig.call(again, rig.step("s#1"), json(R"({"prompt": "p"})"));
  ASSERT_TRUE(paid_again);
  EXPECT_FALSE(paid_again->cached);
  // The first call and the one after the file was lost each made an exchange; the reuse and the
  // refused call made none.
  EXPECT_EQ(rig.adapter().exchanges.begun(), 2u);
}

TEST(PaidCall, ARecordThatDoesNotReadIsIgnoredSilently) {
  CallRig rig;
  rig.adapter().script.otherwise(zt::answer_with(usd(0.01)));
  auto inv = rig.invoke();
  auto step = rig.step("s#1");
  // The key is computed as the call will compute it, so that the damaged record lies exactly where
  // the call looks.
  const std::string key = call_key("image.generate", step.context->routes.begin()->second.fingerprint,
                                   json(R"({"prompt": "p"})"), Take{1});
  // The text is valid JSON of the right kind, but its key is a number where text belongs. The
  // reader must reject it as a record and the call must carry on as if none were there.
  zt::write_file(rig.store().root() / *record_path(RecordKind::Call, key), R"({"kind": "zu-call-record-v1", "key": 1})");
  auto outcome = rig.call(inv, step, json(R"({"prompt": "p"})"));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->cached);
  EXPECT_EQ(outcome->key, key);
  EXPECT_EQ(rig.adapter().exchanges.begun(), 1u);
}

// The job record is the last trace that an answer still has to be reported, so it may go only
// after the call event is on the log. The third run finds it, writes the event and removes it.
TEST(PaidCall, ACallEventThatCannotBeWrittenKeepsTheJobRecord) {
  CallRig rig;
  // A job record left `settled` by an earlier submission; a stored answer for the same key.
  rig.adapter().script.then(zt::answer_with(usd(0.01), JsonValue(nullptr), {{"image", "pixels"}}));
  auto first = rig.invoke();
  auto made = rig.call(first, rig.step("s#1"), json(R"({"prompt": "p"})"));
  ASSERT_TRUE(made);
  // The record is written by hand under the key of the stored answer, because the adapter of
  // image.generate completes in one exchange and leaves no job behind.
  JobRecord job;
  job.key = made->key;
  job.capability = "image.generate";
  job.route = CallRoute{"pic@prov", core::route_digest(*rig.route("image.generate"))};
  job.request = json(R"({"prompt": "p"})");
  job.take = {1};
  job.state = JobState::Settled;
  ASSERT_TRUE(save_job_record(rig.store(), job));
  auto second = rig.invoke();
  // Only the call event fails in this run. The answer is already stored and paid for, so the step
  // still gets it.
  second.log->fail_event("call");
  auto reused = rig.call(second, rig.step("s#1"), json(R"({"prompt": "p"})"));
  ASSERT_TRUE(reused) << "a failed call event is not a failure of the call";
  EXPECT_TRUE(reused->cached);
  EXPECT_TRUE(*read_job_record_file(rig.store(), made->key)) << "kept while its call event is missing";
  auto third = rig.invoke();
  ASSERT_TRUE(rig.call(third, rig.step("s#1"), json(R"({"prompt": "p"})")));
  EXPECT_FALSE(*read_job_record_file(rig.store(), made->key)) << "removed once the event is written";
}

// The answer is stored before its hold is settled. When the settlement event cannot be written the
// call fails, but the next run finds the record and does not pay the provider a second time.
TEST(PaidCall, ALedgerFailureAtSettlementKeepsTheAnswerForTheNextRun) {
  CallRig rig;
  rig.adapter().script.then(zt::answer_with(usd(0.03), JsonValue(nullptr), {{"image", "pixels"}}));
  auto inv = rig.invoke();
  inv.log->fail_event("budget_settled");
  auto step = rig.step("s#1");
  auto outcome = rig.call(inv, step, json(R"({"prompt": "p"})"));
  ASSERT_FALSE(outcome);
  ASSERT_NE(outcome.error().internal_text(), nullptr);
  EXPECT_EQ(*outcome.error().internal_text(),
            "the run's events.jsonl could not record budget_settled of s#1/inv1.1: the budget_settled event could not "
            "be written: no space left on device");
  // The money is spent whether or not the event was written, so both the step's tally and the
  // ledger keep the $0.03.
  EXPECT_EQ(read_step_charge(*step.tally), usd(0.03)) << "what was charged stays charged";
  EXPECT_EQ(inv.ledger->charged_total(), usd(0.03));
  auto next = rig.invoke();
  auto reused = rig.call(next, rig.step("s#1"), json(R"({"prompt": "p"})"));
  ASSERT_TRUE(reused);
  EXPECT_TRUE(reused->cached);
  EXPECT_EQ(rig.adapter().exchanges.begun(), 1u);
}

// The opposite failure: the answer arrives but cannot be stored. The hold must still be settled at
// the reported $0.02, or it would stay open and block that part of the ceiling.
TEST(PaidCall, AStoreThatCannotKeepTheAnswerStillSettlesItsHold) {
  CallRig rig;
  rig.adapter().script.then(zt::answer_with(usd(0.02), JsonValue(nullptr), {{"image", "pixels"}}));
  auto inv = rig.invoke();
  fs::create_directories(rig.store().root());
  // The store cannot make its files folder.
  zt::write_file(rig.store().root() / "files", "not a folder");
  auto step = rig.step("s#1");
  auto outcome = rig.call(inv, step, json(R"({"prompt": "p"})"));
  ASSERT_FALSE(outcome);
  ASSERT_NE(outcome.error().internal_text(), nullptr);
  EXPECT_NE(outcome.error().internal_text()->find("the store's files/"), std::string::npos)
      << *outcome.error().internal_text();
  EXPECT_EQ(inv.ledger->open_holds(), 0u);
  EXPECT_EQ(inv.ledger->charged_total(), usd(0.02));
  // There is no call event, because the step never received an answer.
  EXPECT_EQ(inv.log->names(), (std::vector<std::string>{"budget_reserved", "budget_settled"}));
  zt::expect_holds_settled_once(rig.log_path());
}

// If the hold were lost in a crash after the provider was asked, the next run would not know that
// money may have been spent. A failed flush therefore ends the call before the exchange, and
// nothing is charged.
TEST(PaidCall, AHoldThatCannotBeFlushedSendsNothing) {
  CallRig rig;
  auto inv = rig.invoke();
  inv.log->fail_sync(true);
  auto outcome = rig.call(inv, rig.step("s#1"), json(R"({"prompt": "p"})"));
  ASSERT_FALSE(outcome);
  ASSERT_NE(outcome.error().internal_text(), nullptr);
  EXPECT_EQ(*outcome.error().internal_text(), "the run's events.jsonl could not be flushed: input/output error");
  EXPECT_EQ(rig.adapter().exchanges.begun(), 0u);
  EXPECT_EQ(inv.ledger->charged_total(), usd(0));
  zt::expect_holds_settled_once(rig.log_path());
}

TEST(PaidCall, ABudgetRefusalCarriesItsAmountsAndIsRememberedForItsInstance) {
  CallRig rig;
  // The ceiling of $0.05 is below the $0.10 the route holds, so the very first reservation is
  // refused.
  auto inv = rig.invoke(usd(0.05));
  auto outcome = rig.call(inv, rig.step("a#1"), json(R"({"prompt": "p"})"));
  const RpcError& error = zt::rpc_of(outcome);
  EXPECT_EQ(error.code, -32014);
  EXPECT_EQ(error.message, "run ceiling reached: a#1/inv1.1 needs up to $0.1000 and $0.0500 is left");
  // The order is checked too: what was called comes first, then the two amounts.
  EXPECT_EQ(keys_of(*error.data), (std::vector<std::string>{"capability", "route", "key", "needed_usd", "remaining_usd"}));
  EXPECT_EQ(*error.data->find("needed_usd"), core::micros_to_value(usd(0.1)));
  EXPECT_EQ(*error.data->find("remaining_usd"), core::micros_to_value(usd(0.05)));
  // The same instance is refused at once; another instance tries for itself.
  auto again = rig.call(inv, rig.step("a#1"), json(R"({"prompt": "p"})"));
  EXPECT_EQ(zt::rpc_of(again).message, error.message);
  auto other = rig.call(inv, rig.step("b#1"), json(R"({"prompt": "p"})"));
  // The label ends in .2, not .3: the repeated call of a#1 was answered from memory and took no
  // new number. For the same reason the log holds two refusals after three calls.
  EXPECT_EQ(zt::rpc_of(other).message, "run ceiling reached: b#1/inv1.2 needs up to $0.1000 and $0.0500 is left");
  EXPECT_EQ(events_named(read_event_lines(rig.log_path()), "budget_refused").size(), 2u);
}

// Two steps ask for the same thing at the same time. The first makes the exchange and pays for it;
// the second waits for that answer and receives it as cached, at no cost.
TEST(PaidCall, IdenticalCallsOfTwoStepsShareOneExchange) {
  CallRig rig;
  auto latch = std::make_shared<zt::Latch>();
  rig.adapter().script.then(zt::answer_with(usd(0.02), json("[1]"), {{"image", "shared"}}), latch);
  auto inv = rig.invoke();
  auto leader_step = rig.step("a#1");
  auto follower_step = rig.step("b#1");
  auto leader = rig.start(inv, leader_step, json(R"({"prompt": "same"})"));
  ASSERT_TRUE(rig.adapter().exchanges.wait_for_begun(1));
  auto follower = rig.start(inv, follower_step, json(R"({"prompt": "same"})"));
  // Both calls must be open before the answer is let go. Otherwise the second could start after
  // the first had finished and be answered from the stored record, which looks the same from
  // outside.
  ASSERT_TRUE(runtime::testing::eventually([&] { return inv.services->open_calls()->count() == 2; }));
  latch->open();
  auto led = rig.finish(std::move(leader));
  auto followed = rig.finish(std::move(follower));
  ASSERT_TRUE(led && followed);
  EXPECT_EQ(rig.adapter().exchanges.begun(), 1u);
  EXPECT_FALSE(led->cached);
  EXPECT_TRUE(followed->cached);
  EXPECT_EQ(followed->cost_usd, usd(0));
  EXPECT_EQ(followed->key, led->key);
  EXPECT_EQ(followed->data, led->data);
  // The waiting step gets the files into its own set as well, since it never saw the exchange that
  // produced them.
  EXPECT_TRUE(follower_step.files->lookup_run_file(followed->files.begin()->second.digest));
  auto calls = events_named(read_event_lines(rig.log_path()), "call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].find("id")->as_text(), "b#1");
  EXPECT_EQ(*calls[1].find("cached"), JsonValue(true));
  EXPECT_EQ(*calls[1].find("cost_usd"), JsonValue(0));
  // Later calls are served by the stored record, so the shared entry has no further use once the
  // call succeeds.
  EXPECT_FALSE(inv.services->flights()->has_entry(led->key)) << "a success leaves no entry";
  EXPECT_EQ(inv.services->open_calls()->count(), 0u);
}

TEST(PaidCall, AFailedCallIsRememberedForTheRunAndAStoppedLeaderHandsOn) {
  CallRig rig;
  rig.adapter().script.then(zt::failed("HTTP 400: bad prompt", false));
  auto inv = rig.invoke();
  auto first = rig.call(inv, rig.step("a#1"), json(R"({"prompt": "p"})"));
  EXPECT_EQ(zt::rpc_of(first).code, -32016);
  EXPECT_EQ(zt::rpc_of(first).message, "image.generate on pic@prov failed: HTTP 400: bad prompt");
  // A different step gets the remembered failure, so the memory belongs to the call's key and not
  // to the step. A failure that cannot be retried would only repeat itself.
  auto second = rig.call(inv, rig.step("b#1"), json(R"({"prompt": "p"})"));
  EXPECT_EQ(zt::rpc_of(second).message, zt::rpc_of(first).message);
  EXPECT_EQ(rig.adapter().exchanges.begun(), 1u) << "remembered: no second exchange";
}

// Whatever a provider says reaches the step redacted, on one line, without control characters and
// cut, whether the call fails, is refused, or answers something its check turns down.
TEST(PaidCall, AProvidersTextIsRedactedAndCutOnEveryRoad) {
  // The text holds a token, a line break and an escape character near its start, followed by 200
  // words that take it well past the limit.
  std::string text = "token=sk-proj-abcdefghijkl12345\n\x1b[31mred";
  for (int i = 0; i < 200; ++i) text += " word";
  struct Case {
    const char* name;
    std::function<void(CallRig&)> script;
    std::int64_t code;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"failed", [&](CallRig& rig) { rig.adapter().script.then(zt::failed(text, false)); }, -32016,
       "image.generate on pic@prov failed: "},
      {"refused", [&](CallRig& rig) { rig.adapter().script.then(zt::refused(text)); }, -32015,
       "image.generate on pic@prov was refused: "},
      {"an answer its check turns down",
       [&](CallRig& rig) {
         // The same answer is given to every exchange, so the case holds however many times the
         // call asks before it gives up.
         rig.adapter().script.otherwise(zt::answer_with(usd(0), JsonValue(nullptr), {{"image", "pixels"}}));
         rig.adapter().check = [&](const CallInput&, const ProviderAnswer&) -> AnswerCheck {
           return std::unexpected(text);
         };
       },
       -32016, "image.generate on pic@prov failed: "},
  };
  for (const Case& c : cases) {
    CallRig rig(true);
    c.script(rig);
    auto inv = rig.invoke();
    auto outcome = rig.call_advancing(inv, rig.step("a#1"), json(R"({"prompt": "p"})"));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(zt::rpc_of(outcome).code, c.code) << c.name;
    const std::string& message = zt::rpc_of(outcome).message;
    // The line break has become a space and the escape character U+FFFD. The printable remainder
    // of the colour sequence, [31m, stays as plain text.
    EXPECT_TRUE(message.starts_with(c.prefix + "token=[redacted] \uFFFD[31mred word"))
        << c.name << ": " << message;
    EXPECT_TRUE(message.ends_with("\u2026")) << c.name;
    EXPECT_EQ(message.find_first_of("\n\x1b"), std::string::npos) << c.name;
    // The size counts bytes. Of the 500 characters, 498 take one byte, while U+FFFD and the
    // closing ellipsis take three each: 498 + 3 + 3 = 504, the same as 499 + 2 + 3.
    EXPECT_EQ(message.size(), c.prefix.size() + 499 + 2 + 3) << c.name << ": 500 characters after the prefix";
  }
}

TEST(PaidCall, OnAPacedRouteTheNextCallIsLetInOnceTheHoldIsSettled) {
  CallRig rig;
  auto inv = rig.invoke(usd(0.15));  // one hold of the route's $0.10 fits the ceiling, two do not
  auto latch = std::make_shared<zt::Latch>();
  rig.adapter().script.then(zt::answer_with(usd(0.01), json(R"({"seed": 1})"), {{"image", "one"}}), latch);
  rig.adapter().script.otherwise(zt::answer_with(usd(0.01), json(R"({"seed": 2})"), {{"image", "two"}}));
  // While the first answer is checked, the second call would reserve were it let in already.
  auto second_reserved = [&] {
    auto lines = read_event_lines(rig.log_path());
    for (const char* name : {"budget_reserved", "budget_refused"})
      for (const auto& e : events_named(lines, name))
        if (e.find("node_id")->as_text().starts_with("b#1/")) return true;
    return false;
  };
  rig.adapter().check = [&](const CallInput&, const ProviderAnswer& answer) -> AnswerCheck {
    // The seed tells the two answers apart. Only the first one is held up, because its hold is the
    // one still open while it is checked.
    if (answer.data == json(R"({"seed": 1})")) {
      // A reservation that must not come has no event to wait on: this real window gives it its chance.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      // The wait ends as soon as the second call shows up, so the full 300 milliseconds pass only
      // when the order is right.
      while (!second_reserved() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {};
  };
  auto a = rig.step("a#1");
  auto b = rig.step("b#1");
  // Both steps limit the same capability to one call at a time, which makes the second wait for
  // the first.
  a.context->concurrency.insert({"image.generate", 1});
  b.context->concurrency.insert({"image.generate", 1});
  auto first = rig.start(inv, a, json(R"({"prompt": "one"})"));
  ASSERT_TRUE(rig.adapter().exchanges.wait_for_begun(1));
  auto second = rig.start(inv, b, json(R"({"prompt": "two"})"));
  // The waiting event proves that the second call is already queued when the first answer is
  // released. Without it the second might simply start late and the test would show nothing.
  ASSERT_TRUE(runtime::testing::eventually(
      [&] { return !events_named(read_event_lines(rig.log_path()), "call_waiting").empty(); }));
  latch->open();
  auto one = rig.finish(std::move(first));
  auto two = rig.finish(std::move(second));
  ASSERT_TRUE(one) << zt::rpc_of(one).message;
  ASSERT_TRUE(two) << zt::rpc_of(two).message;
  auto lines = read_event_lines(rig.log_path());
  // No refusal was written, so the second call met the budget only after $0.09 of the first hold
  // had been given back.
  EXPECT_TRUE(events_named(lines, "budget_refused").empty());
  EXPECT_EQ(events_named(lines, "budget_settled").size(), 2u);
  EXPECT_EQ(inv.ledger->charged_total(), usd(0.02));
  zt::expect_holds_settled_once(rig.log_path());
}

TEST(PaidCall, HoldLabelsNumberEveryHoldOfTheInvocation) {
  CallRig rig(true);
  rig.adapter().script.then(zt::failed("busy", true));
  rig.adapter().script.then(zt::answer_with(usd(0.01)));
  // The second argument is the tag that appears in the hold labels, fixed here so that they can be
  // compared in full.
  auto inv = rig.invoke(usd(10), "feedc0de");
  ASSERT_TRUE(rig.call_advancing(inv, rig.step("x#2"), json(R"({"prompt": "p"})")));
  // The retryable failure settles its hold and the next try takes a new one, so one call leaves
  // two reservations, numbered 1 and 2.
  auto reserved = events_named(read_event_lines(rig.log_path()), "budget_reserved");
  ASSERT_EQ(reserved.size(), 2u);
  EXPECT_EQ(reserved[0].find("node_id")->as_text(), "x#2/feedc0de.1");
  EXPECT_EQ(reserved[1].find("node_id")->as_text(), "x#2/feedc0de.2");
  // Another step instance continues with 3 instead of starting at 1: the number belongs to the
  // invocation, which keeps labels distinct across its steps.
  EXPECT_EQ(next_hold_label(*inv.services, *rig.step("y#1").context), "y#1/feedc0de.3");
}

}  // namespace
}  // namespace zu::runtime
