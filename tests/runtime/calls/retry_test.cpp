// The attempts of a paid call: the delays between them, the holds they keep, reserve anew and settle,
// the limit of six exchanges, and what a stop does at each point of an attempt.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "call_rig.hpp"
#include "runtime/calls/retry.hpp"

namespace zu::runtime {
namespace {

namespace zt = zu::testing;
namespace fs = std::filesystem;
using core::JsonValue;
using core::Usd;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using zt::CallRig;
using zt::events_named;
using zt::json;
using zt::read_event_lines;
using zt::usd;

// Drives paid calls through a CallRig with scripted exchange results, then reads the outcome, the
// adapter's exchange counts, the clock's asked delays and the event log. The log is the main
// witness: each hold reserved must be settled once, with the right amount. The delay rule is
// tested first by itself, then the retry table, then stops raised before, during and after an
// exchange, and last the events of a call that has to wait its turn.
TEST(RetryDelay, BacksOffAndTakesHintsCutToAMinute) {
  RetryPolicy policy;
  struct Case {
    std::uint32_t attempt;
    std::optional<nanoseconds> hint;
    nanoseconds delay;
  };
  // The delay doubles from 500 ms up to 8 s, and attempt 0 counts as attempt 1. A hint can
  // lengthen the delay but not shorten it: at attempt 5, a hint of 3 s still gives 8 s. Hints are
  // cut at 60 s, which is above the 8 s limit of the doubling, and a negative one has no effect.
  const Case cases[] = {
      {0, {}, milliseconds(500)},      {1, {}, milliseconds(500)},       {2, {}, seconds(1)},
      {3, {}, seconds(2)},             {4, {}, seconds(4)},              {5, {}, seconds(8)},
      {6, {}, seconds(8)},             {40, {}, seconds(8)},             {1, seconds(3), seconds(3)},
      {1, seconds(600), seconds(60)},  {5, seconds(3), seconds(8)},      {1, nanoseconds(-5), milliseconds(500)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_delay(policy, c.attempt, c.hint), c.delay) << c.attempt;
  // An overflow anywhere gives the maximum.
  RetryPolicy wide{seconds(1), seconds(1000), 1u << 20};
  // Attempt 2 gives 2^20 seconds, which fits in the nanosecond count and is simply cut to 1000 s.
  // Attempt 3 gives 2^40 seconds, about 1.1e21 ns, which is beyond 64 bits and must not wrap round
  // to a small or negative delay.
  EXPECT_EQ(retry_delay(wide, 2, std::nullopt), seconds(1000));
  EXPECT_EQ(retry_delay(wide, 3, std::nullopt), seconds(1000));
  // Here the maximum is the largest value the type can hold, so a product that wraps could not be
  // caught by comparing it with the maximum afterwards.
  RetryPolicy huge{nanoseconds(std::numeric_limits<std::int64_t>::max() / 2), nanoseconds::max(), 3};
  EXPECT_EQ(retry_delay(huge, 3, std::nullopt), nanoseconds::max());
}

// `reported` is false where the cost is unknown and the whole hold is charged instead. An attempt
// that was not sent counts as reported, at zero.
struct Settled {
  Usd charged;
  bool reported;
  friend bool operator==(const Settled&, const Settled&) = default;
};

// Reads the settlements in log order. Amounts are compared in whole micros, so no case depends on
// floating point equality.
std::vector<Settled> settlements(const fs::path& log) {
  std::vector<Settled> out;
  for (const auto& r : events_named(read_event_lines(log), "budget_settled"))
    out.push_back({core::usd_to_micros(r.find("charged_usd")), r.find("reported")->as_bool()});
  return out;
}

TEST(CallAttempts, EachResultIsHeldSettledAndRetriedByTheTable) {
  using Script = std::vector<ExchangeResult>;
  auto answer = [](double cost) { return ExchangeResult(zt::answer_with(usd(cost))); };
  struct Case {
    const char* name;
    Script script;
    // The result given to each exchange after the script has run out; with an empty script, to all
    // of them.
    ExchangeResult otherwise;
    std::optional<std::string> failure;  // none: answered
    std::int64_t code;
    std::size_t exchanges;
    // Differs from `exchanges` when an attempt was not sent, because its hold is kept for the next
    // one.
    std::size_t reservations;
    std::vector<Settled> settled;
    std::vector<nanoseconds> delays;
  };
  const Usd hold = usd(0.10);
  // An unsent attempt keeps its hold, so "never sent" has six exchanges on one reservation,
  // settled at zero. A failed attempt settles its hold and the next reserves anew: at its stated
  // cost, $0.02, or at the full $0.10 when it states none. A refusal, a failure marked not
  // retryable and an uncertain result each end the call after one exchange. Six exchanges have
  // five delays between them, as none follows the last.
  const Case cases[] = {
      {"never sent", {}, zt::not_sent("overloaded"), "image.generate on pic@prov failed: overloaded", -32016, 6, 1,
       {{Usd{0}, true}}, {milliseconds(500), seconds(1), seconds(2), seconds(4), seconds(8)}},
      {"retry-after", {zt::not_sent("slow down", seconds(3))}, answer(0.01), {}, 0, 2, 1, {{usd(0.01), true}},
       {seconds(3)}},
      {"retry-after cut", {zt::not_sent("slow down", seconds(600))}, answer(0.01), {}, 0, 2, 1, {{usd(0.01), true}},
       {seconds(60)}},
      {"failed with a cost", {zt::failed("HTTP 500", true, usd(0.02))}, answer(0.01), {}, 0, 2, 2,
       {{usd(0.02), true}, {usd(0.01), true}}, {milliseconds(500)}},
      {"failed without one", {zt::failed("HTTP 500", true)}, answer(0.01), {}, 0, 2, 2,
       {{hold, false}, {usd(0.01), true}}, {milliseconds(500)}},
      {"refused", {zt::refused("the size is wrong")}, answer(0.01), "image.generate on pic@prov was refused: the size is wrong",
       -32015, 1, 1, {{Usd{0}, true}}, {}},
      {"not retryable", {zt::failed("HTTP 400: no", false, usd(0.01))}, answer(0.01),
       "image.generate on pic@prov failed: HTTP 400: no", -32016, 1, 1, {{usd(0.01), true}}, {}},
      {"nobody knows", {zt::uncertain("the connection broke")}, answer(0.01),
       "image.generate on pic@prov failed: the connection broke", -32016, 1, 1, {{hold, false}}, {}},
      {"always failing", {}, zt::failed("HTTP 502", true), "image.generate on pic@prov failed: HTTP 502", -32016, 6, 6,
       std::vector<Settled>(6, {hold, false}),
       {milliseconds(500), seconds(1), seconds(2), seconds(4), seconds(8)}},
  };
  for (const auto& c : cases) {
    CallRig rig(true);
    for (const auto& r : c.script) rig.adapter().script.then(r);
    rig.adapter().script.otherwise(c.otherwise);
    auto inv = rig.invoke();
    auto step = rig.step("s#1");
    auto outcome = rig.call_advancing(inv, step, json(R"({"prompt": "p"})"));
    if (c.failure) {
      EXPECT_EQ(zt::rpc_of(outcome).code, c.code) << c.name;
      EXPECT_EQ(zt::rpc_of(outcome).message, *c.failure) << c.name;
    } else {
      EXPECT_TRUE(outcome) << c.name;
    }
    EXPECT_EQ(rig.adapter().exchanges.begun(), c.exchanges) << c.name;
    // Attempts are numbered from 1 without gaps, and those that were not sent count too.
    std::vector<std::uint32_t> attempts(c.exchanges);
    for (std::size_t i = 0; i < attempts.size(); ++i) attempts[i] = static_cast<std::uint32_t>(i + 1);
    EXPECT_EQ(rig.adapter().exchanges.attempts(), attempts) << c.name;
    EXPECT_EQ(events_named(read_event_lines(rig.log_path()), "budget_reserved").size(), c.reservations) << c.name;
    EXPECT_EQ(settlements(rig.log_path()), c.settled) << c.name;
    EXPECT_EQ(rig.clock().asked_delays(), c.delays) << c.name;
    // The step's tally must equal the sum over all attempts, not the last one alone: "failed with
    // a cost" gives $0.02 + $0.01 = $0.03.
    Usd charged{0};
    for (const auto& s : c.settled) charged += s.charged;
    EXPECT_EQ(read_step_charge(*step.tally), charged) << c.name << ": the step carries what its call charged";
    EXPECT_EQ(inv.ledger->open_holds(), 0u) << c.name;
    zt::expect_holds_settled_once(rig.log_path());
  }
}

TEST(CallAttempts, AnAnswerRefusedByItsCheckIsChargedAndTriedAgain) {
  CallRig rig(true);
  std::atomic<int> checks{0};
  rig.adapter().check = [&](const CallInput&, const ProviderAnswer&) -> AnswerCheck {
    // fetch_add returns the count before adding, so just the first answer is refused and the
    // second passes.
    if (checks.fetch_add(1) == 0) return std::unexpected(std::string("the picture is 10x10, not 64x64"));
    return {};
  };
  rig.adapter().script.otherwise(zt::answer_with(usd(0.03)));
  auto inv = rig.invoke();
  auto outcome = rig.call_advancing(inv, rig.step("s#1"), json(R"({"prompt": "p"})"));
  ASSERT_TRUE(outcome);
  // The refused answer was still delivered at a price, so both are charged as reported, $0.06 in
  // all, and the second attempt has a reservation of its own.
  EXPECT_EQ(settlements(rig.log_path()), (std::vector<Settled>{{usd(0.03), true}, {usd(0.03), true}}));
  EXPECT_EQ(rig.clock().asked_delays(), std::vector<nanoseconds>{milliseconds(500)});
}

TEST(CallAttempts, AHoldRefusedAfterFailedAttemptsNamesTheLastFailure) {
  // Holds of $0.10 under a $0.15 ceiling, each refused answer charged $0.04: the third hold does not fit.
  CallRig rig(true);
  rig.adapter().secrets = {core::share_text("sk-9f8e7d6c5b4a")};
  // The line break and the key are there to show that a check's text is collapsed to one line and
  // redacted before it reaches an error or the log.
  rig.adapter().check = [](const CallInput&, const ProviderAnswer&) -> AnswerCheck {
    return std::unexpected(std::string("the picture is 10x10, not 64x64\n (key sk-9f8e7d6c5b4a)"));
  };
  rig.adapter().script.otherwise(zt::answer_with(usd(0.04)));
  auto inv = rig.invoke(usd(0.15));
  auto outcome = rig.call_advancing(inv, rig.step("s#1"), json(R"({"prompt": "p"})"));
  const std::string reason = "the picture is 10x10, not 64x64 (key [redacted])";
  EXPECT_EQ(zt::rpc_of(outcome).code, -32014);
  // After one charge $0.11 is left and the second hold of $0.10 fits; after two, $0.15 - $0.08 =
  // $0.07 is left and the third does not. The hold is named inv1.3, while the failure quoted after
  // it belongs to attempt 2.
  const std::string ceiling = "run ceiling reached: s#1/inv1.3 needs up to $0.1000 and $0.0700 is left";
  EXPECT_EQ(zt::rpc_of(outcome).message, ceiling + "; attempt 2 of the call failed: " + reason);
  EXPECT_EQ(rig.adapter().exchanges.begun(), 2u);
  auto settled = events_named(read_event_lines(rig.log_path()), "budget_settled");
  ASSERT_EQ(settled.size(), 2u);
  for (const auto& e : settled)
    EXPECT_EQ(e.find("reason")->as_text(), reason) << "each refusal, by its settlement";
}

TEST(CallAttempts, ALedgerFailureWhileAFailedAttemptIsSettledEndsTheRetries) {
  CallRig rig(true);
  rig.adapter().script.otherwise(zt::failed("HTTP 500", true, usd(0.01)));
  auto inv = rig.invoke();
  // Makes the append of this one event fail, so the charge of the failed attempt cannot be written
  // down.
  inv.log->fail_event("budget_settled");
  auto outcome = rig.call_advancing(inv, rig.step("s#1"), json(R"({"prompt": "p"})"));
  ASSERT_FALSE(outcome);
  ASSERT_NE(outcome.error().internal_text(), nullptr);
  // The failure is an internal one and names the hold concerned. The HTTP 500 would normally be
  // retried, but a further attempt would spend on top of a charge the log does not show, so there
  // is one exchange and no delay.
  EXPECT_NE(outcome.error().internal_text()->find("could not record budget_settled of s#1/inv1.1"), std::string::npos);
  EXPECT_EQ(rig.adapter().exchanges.begun(), 1u);
  EXPECT_TRUE(rig.clock().asked_delays().empty());
}

TEST(CallAttempts, OnlyAgentTurnsHaveTheirAnswersReadAsAgentReplies) {
  // The second name merely begins with the first, so a match by prefix would wrongly send its
  // answers through the parser.
  for (const std::string capability : {"agent.turn", "agent.turns"}) {
    CallRig rig(true);
    rig.route(capability) = zt::make_route(capability, "chat", "prov", usd(0.01));
    rig.registry().add(capability, "prov", RegistryEntry{rig.adapter_ptr()});
    // Refuses whatever it is given, so a call that succeeds proves the hook was not consulted.
    rig.engine().hooks.parse_agent_reply = [](const JsonValue&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("the reply has no tool_calls"));
    };
    rig.adapter().script.otherwise(zt::answer_with(usd(0.001), json(R"({"text": "hi"})")));
    auto inv = rig.invoke();
    auto outcome = rig.call_advancing(inv, rig.step("s#1", {capability}), json("{}"), capability);
    if (capability == "agent.turn") {
      EXPECT_EQ(zt::rpc_of(outcome).message, "agent.turn on chat@prov failed: the reply has no tool_calls");
      EXPECT_EQ(rig.adapter().exchanges.begun(), 6u) << "a refused answer is tried again, up to six times";
    } else {
      EXPECT_TRUE(outcome) << capability;
    }
  }
}

// An adapter that raises the run's stop as it answers, so the stop and the answer meet at one wake-up.
// On a runtime of one worker, its first step back to the queue lets the race finish its first look
// (before the stop), and the race looks again only once the answer is there.
class StopAsItAnswers final : public CallAdapter {
 public:
  StopAsItAnswers(StopSignal stop, std::shared_ptr<zt::Latch> latch) : stop_(std::move(stop)), latch_(std::move(latch)) {}
  boost::asio::awaitable<ExchangeResult> call(const CallInput&) override {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    // Set once the adapter is past its first trip through the queue; the test waits for this
    // before it opens the latch.
    entered_.set();
    auto wait = latch_->wait();
    co_await std::move(wait);
    // There is no suspension between raising the stop and returning, so on a single worker the
    // race cannot see the stop without the answer.
    stop_.raise();
    co_return zt::answer_with(usd(0.05), JsonValue("kept"), {{"image", "paid for"}});
  }
  WatchFlag entered_;

 private:
  StopSignal stop_;
  std::shared_ptr<zt::Latch> latch_;
};

TEST(CallStops, AnAnswerSeenWithTheStopIsKeptAndCharged) {
  // One worker thread, which the adapter's ordering relies on; with more, the race could wake
  // between the stop and the answer.
  CallRig rig(false, 1);
  auto inv = rig.invoke();
  auto latch = std::make_shared<zt::Latch>();
  // The adapter gets the stop of this very invocation, so it has to be built after `invoke`.
  auto adapter = std::make_shared<StopAsItAnswers>(inv.stop, latch);
  rig.registry().add("image.generate", "prov", RegistryEntry{adapter});
  auto step = rig.step("s#1");
  auto handle = rig.start(inv, step, json(R"({"prompt": "p"})"));
  ASSERT_TRUE(testing::eventually([&] { return adapter->entered_.is_set(); }));
  latch->open();
  auto outcome = rig.finish(std::move(handle));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_stopped());
  // The answer's own $0.05 is charged as reported. Had the stop won, the whole hold would have
  // been charged as unreported.
  EXPECT_EQ(settlements(rig.log_path()), (std::vector<Settled>{{usd(0.05), true}}));
  EXPECT_EQ(read_step_charge(*step.tally), usd(0.05));
  EXPECT_EQ(inv.log->names(), (std::vector<std::string>{"budget_reserved", "budget_settled"})) << "no call event";
  // The next run finds what was paid for.
  auto next = rig.invoke();
  // The stopped call told its caller nothing of the answer, yet the record was stored: the same
  // request in a new invocation is served from it.
  auto reused = rig.call(next, rig.step("s#1"), json(R"({"prompt": "p"})"));
  ASSERT_TRUE(reused);
  EXPECT_TRUE(reused->cached);
  EXPECT_EQ(reused->data, JsonValue("kept"));
}

TEST(CallStops, AStopDuringTheExchangeChargesTheWholeHold) {
  CallRig rig;
  // The latch is not opened anywhere in this test, so the exchange can end only by being dropped.
  auto latch = std::make_shared<zt::Latch>();
  rig.adapter().script.then(zt::answer_with(usd(0.01)), latch);
  auto inv = rig.invoke();
  auto step = rig.step("s#1");
  auto handle = rig.start(inv, step, json(R"({"prompt": "p"})"));
  ASSERT_TRUE(rig.adapter().exchanges.wait_for_begun(1));
  inv.stop.raise();
  auto outcome = rig.finish(std::move(handle));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_stopped());
  EXPECT_EQ(rig.adapter().exchanges.dropped(), 1u) << "the exchange was abandoned";
  // The request was already out and its cost is not known, so the full $0.10 is charged, not the
  // $0.01 the scripted answer would have stated.
  EXPECT_EQ(settlements(rig.log_path()), (std::vector<Settled>{{usd(0.10), false}}));
  EXPECT_FALSE(inv.services->flights()->has_entry(rig.adapter().exchanges.keys()[0])) << "a stop is not remembered";
}

TEST(CallStops, AStopWhileWaitingToRetryChargesNothingMore) {
  CallRig rig(true);
  rig.adapter().script.then(zt::failed("HTTP 500", true, usd(0.02)));
  rig.adapter().script.then(zt::not_sent("busy"));
  auto inv = rig.invoke();
  auto step = rig.step("s#1");
  auto handle = rig.start(inv, step, json(R"({"prompt": "p"})"));
  ASSERT_TRUE(rig.clock().wait_for_sleepers(1));  // after the failed attempt
  // One second covers the 500 ms delay after the first failure and lets the second attempt begin.
  rig.clock().advance(seconds(1));
  // Both conditions are needed: the second exchange is counted as begun before the call goes to
  // sleep again, and the stop has to fall within that sleep.
  ASSERT_TRUE(testing::eventually([&] { return rig.adapter().exchanges.begun() == 2 && rig.clock().sleepers() == 1; }));
  inv.stop.raise();  // while the unsent attempt waits with its hold kept
  auto outcome = rig.finish(std::move(handle));
  EXPECT_TRUE(!outcome && outcome.error().is_stopped());
  // The first attempt keeps its $0.02. The second was not sent, so its hold is given back by a
  // settlement at zero and does not stay open.
  EXPECT_EQ(settlements(rig.log_path()), (std::vector<Settled>{{usd(0.02), true}, {Usd{0}, true}}));
  zt::expect_holds_settled_once(rig.log_path());
}

TEST(CallStops, AStopBeforeTheAttemptSendsAndChargesNothing) {
  CallRig rig;
  auto inv = rig.invoke();
  inv.stop.raise();
  auto outcome = rig.call(inv, rig.step("s#1"), json(R"({"prompt": "p"})"));
  EXPECT_TRUE(!outcome && outcome.error().is_stopped());
  EXPECT_EQ(rig.adapter().exchanges.begun(), 0u);
  // No reservation is logged either: the stop is looked at before a hold is taken, so there is
  // nothing to settle.
  EXPECT_EQ(inv.log->appends(), 0u);
}

TEST(CallStops, ClosedAdmissionStopsTheAttempt) {
  CallRig rig;
  auto inv = rig.invoke();
  // Closing admission ends a new call just as a raised stop does, although this invocation's own
  // stop was not raised.
  inv.services->admission->close_admission();
  auto outcome = rig.call(inv, rig.step("s#1"), json(R"({"prompt": "p"})"));
  EXPECT_TRUE(!outcome && outcome.error().is_stopped());
  EXPECT_EQ(rig.adapter().exchanges.begun(), 0u);
}

TEST(CallPacingEvents, AWaitingCallIsReportedWaitingThenAdmitted) {
  CallRig rig;
  // The last argument limits the route to one call at a time, so the second call must wait while
  // the first is held at its latch.
  rig.route("image.generate") = zt::make_route("image.generate", "pic", "prov", usd(0.1), 1);
  auto latch = std::make_shared<zt::Latch>();
  rig.adapter().script.then(zt::answer_with(usd(0.01)), latch);
  auto inv = rig.invoke();
  auto a = rig.start(inv, rig.step("a#1"), json(R"({"prompt": "one"})"));
  ASSERT_TRUE(rig.adapter().exchanges.wait_for_begun(1));
  // A different prompt makes this a request of its own, so it needs its own place on the route.
  auto b = rig.start(inv, rig.step("b#1"), json(R"({"prompt": "two"})"));
  // The latch may open only once b's wait is logged; opened earlier, a could finish first and b
  // would be admitted without waiting.
  ASSERT_TRUE(testing::eventually([&] { return inv.log->names().size() == 2; }));  // a's hold, b's wait
  latch->open();
  ASSERT_TRUE(rig.finish(std::move(a)));
  ASSERT_TRUE(rig.finish(std::move(b)));
  auto names = inv.log->names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[1], "call_waiting");
  auto waiting = events_named(read_event_lines(rig.log_path()), "call_waiting");
  auto admitted = events_named(read_event_lines(rig.log_path()), "call_admitted");
  ASSERT_EQ(waiting.size(), 1u);
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(waiting[0].find("id")->as_text(), "b#1");
  EXPECT_EQ(waiting[0].find("route")->as_text(), "pic@prov");
  // The shared `call` value is what ties an admission to its wait. The exchange count below
  // confirms that the two calls did not overlap.
  EXPECT_EQ(waiting[0].find("call")->as_text(), admitted[0].find("call")->as_text());
  EXPECT_EQ(rig.adapter().exchanges.max_in_flight(), 1u);
}

}  // namespace
}  // namespace zu::runtime
