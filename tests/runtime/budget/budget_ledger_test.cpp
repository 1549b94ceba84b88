// The budget ledger: holds against the ceiling and step budgets, settlements, the events they write,
// the first event-log failure that stops later holds, the rebuild from recorded events, and many
// threads holding against a small ceiling.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>
#include <fmt/format.h>

#include "core/json/json.hpp"
#include "runtime/budget/budget_ledger.hpp"
#include "runtime/budget/call_budget.hpp"

namespace zu::runtime {
namespace {

using core::JsonObject;
using core::JsonValue;
using core::Usd;

// Converts to whole micros, adding half a micro away from zero before the cast cuts the fraction.
// A product that floating point leaves just under a whole number so keeps its last micro:
// usd(0.400001) is 400001, and usd(-5) is -5000000.
Usd usd(double dollars) { return Usd{static_cast<std::int64_t>(dollars * 1'000'000 + (dollars < 0 ? -0.5 : 0.5))}; }

// Keeps every event as a line would hold it; fails the appends whose numbers (from 1) it is told.
struct RecordingLog : LedgerEventLog {
  // Guards the lines and the attempt count, as the many-thread test appends from eight workers.
  // Tests that read `lines` directly do so when no other thread is appending.
  std::mutex m;
  std::vector<JsonValue> lines;
  std::vector<std::size_t> fail_at;
  std::size_t attempts = 0;

  core::Result<JsonValue> append_run_event(std::string_view event, const JsonObject& fields) override {
    std::lock_guard lock(m);
    // Counted before the check, so the first append is number 1 and a failed one uses up its
    // number without leaving a line.
    ++attempts;
    if (std::find(fail_at.begin(), fail_at.end(), attempts) != fail_at.end())
      return core::fail(core::ErrorClass::Io, "the " + std::string(event) + " event could not be written: disk full");
    JsonObject line;
    // The name goes in first, and the fields follow in the order the ledger gave them, which is
    // what the member order test compares.
    line.insert({"event", JsonValue(event)});
    for (const auto& [k, v] : fields) line.insert({k, v});
    lines.emplace_back(std::move(line));
    return lines.back();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.find("event")->as_text());
    return out;
  }
};

// Unpacks a refusal for further checks. A function that returns a value cannot use the ASSERT
// macros, so a wrong outcome is recorded as a failure and an empty refusal is returned. The early
// return keeps error() from being read on a successful result.
BudgetRefused refused(const ReserveResult& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  const auto* v = std::get_if<BudgetRefused>(&r.error());
  EXPECT_NE(v, nullptr) << "the refusal is not `refused`";
  return v ? *v : BudgetRefused{};
}

// Gives the text of a broken ledger. The other two outcomes come back as marker strings, so a
// comparison with the expected text fails and shows which one happened.
std::string broken_text(const ReserveResult& r) {
  if (r) return "(reserved)";
  const auto* v = std::get_if<BudgetBroken>(&r.error());
  return v ? v->text : "(refused, not broken)";
}

TEST(BudgetLedger, CeilingChecksByTheTable) {
  struct Case {
    double ceiling;
    std::vector<double> open;  // holds already made
    double charged;            // settled before, reported
    double needed;
    bool fits;
    const char* message;
  };
  // The rows sit on both sides of the limit. With $1 and two holds of $0.30, $0.40 is left: asking
  // for exactly that fits, and one micro more is refused, although the message shows $0.4000 for
  // both amounts because it prints four decimals. The last row's 150 micros are shown rounded up,
  // as $0.0002.
  const Case cases[] = {
      {0, {}, 0, 0, true, ""},
      {0, {}, 0, 0.01, false, "run ceiling reached: s#1/r.9 needs up to $0.0100 and $0.0000 is left"},
      {1, {0.30, 0.30}, 0, 0.40, true, ""},
      {1, {0.30, 0.30}, 0, 0.400001, false, "run ceiling reached: s#1/r.9 needs up to $0.4000 and $0.4000 is left"},
      {1, {0.30}, 0.50, 0.20, true, ""},
      {1, {0.30}, 0.50, 0.2001, false, "run ceiling reached: s#1/r.9 needs up to $0.2001 and $0.2000 is left"},
      // A negative request is held as nothing.
      {0, {}, 0, -5, true, ""},
      // A charge past the ceiling leaves nothing, and no negative amount is shown.
      {1, {}, 3, 0.000150, false, "run ceiling reached: s#1/r.9 needs up to $0.0002 and $0.0000 is left"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<RecordingLog>();
    auto ledger = new_budget_ledger(true, usd(c.ceiling), log);
    int n = 0;
    // Each hold gets its own node id, o.1, o.2 and so on, because a second hold for the same node
    // would be refused.
    for (double amount : c.open) ASSERT_TRUE(ledger->reserve_budget("s#1/o." + std::to_string(++n), usd(amount), {}, {}));
    if (c.charged > 0) {
      // Settles a reservation built by hand that was never held. A reported charge counts even so,
      // which is how the last row gets $3 charged against a ceiling of $1.
      EXPECT_EQ(ledger->settle_budget({"s#1/c.1", {}, {}}, true, usd(c.charged)).charged, usd(c.charged));
    }
    // Taken after the setup wrote its own events, so that the refusal can be shown to add exactly
    // one line.
    std::size_t before = log->lines.size();
    auto r = ledger->reserve_budget("s#1/r.9", usd(c.needed), {}, "k");
    if (c.fits) {
      ASSERT_TRUE(r.has_value()) << c.message;
      // The reservation carries the amount really held, so a request of -$5 comes back as $0 and
      // cannot make room under the ceiling.
      EXPECT_EQ(r->amount, c.needed < 0 ? Usd{0} : usd(c.needed));
      EXPECT_EQ(log->names().back(), "budget_reserved");
    } else {
      const auto no = refused(r);
      EXPECT_EQ(no.message, c.message);
      EXPECT_EQ(no.needed, usd(c.needed));
      ASSERT_EQ(log->lines.size(), before + 1);
      const JsonValue& line = log->lines.back();
      EXPECT_EQ(line.find("event")->as_text(), "budget_refused");
      EXPECT_EQ(*line.find("ceiling_usd"), core::micros_to_value(usd(c.ceiling)));
      // The event and the returned refusal must agree on what was left; the log is compared with
      // the result here, not with a number from the table.
      EXPECT_EQ(*line.find("remaining_usd"), core::micros_to_value(no.remaining));
    }
  }
}

TEST(BudgetLedger, EventsCarryTheirMembersInOrder) {
  auto log = std::make_shared<RecordingLog>();
  auto ledger = new_budget_ledger(true, usd(5), log);
  auto r = ledger->reserve_budget("draw#1/ab12.1", usd(0.25), {}, "c0ffee");
  ASSERT_TRUE(r);
  // Without a call key the event leaves the `call` member out altogether, as the second key list
  // below checks.
  auto plain = ledger->reserve_budget("draw#1/ab12.2", usd(0.5), {}, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(ledger->settle_budget(*r, true, usd(0.125)).charged, usd(0.125));
  ASSERT_EQ(log->lines.size(), 3u);
  auto keys = [](const JsonValue& v) {
    std::vector<std::string> out;
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(log->lines[0]), (std::vector<std::string>{"event", "node_id", "call", "amount_usd"}));
  EXPECT_EQ(*log->lines[0].find("call"), JsonValue("c0ffee"));
  EXPECT_EQ(*log->lines[0].find("amount_usd"), core::micros_to_value(usd(0.25)));
  EXPECT_EQ(keys(log->lines[1]), (std::vector<std::string>{"event", "node_id", "amount_usd"}));
  EXPECT_EQ(keys(log->lines[2]), (std::vector<std::string>{"event", "node_id", "charged_usd", "reported"}));
  EXPECT_EQ(*log->lines[2].find("charged_usd"), core::micros_to_value(usd(0.125)));
  EXPECT_EQ(*log->lines[2].find("reported"), JsonValue(true));
  // Settling frees the whole $0.25 hold though only $0.125 was charged. What stays held is the
  // $0.50 of the second reservation.
  EXPECT_EQ(ledger->totals().charged, usd(0.125));
  EXPECT_EQ(ledger->totals().held, usd(0.5));
}

TEST(BudgetLedger, ASecondHoldForOneNodeIsRefusedWithoutAnEvent) {
  auto log = std::make_shared<RecordingLog>();
  // With no ceiling and no step budgets, the repeated node id is the one thing left that can
  // refuse the second hold.
  auto ledger = new_budget_ledger(false, {}, log);
  ASSERT_TRUE(ledger->reserve_budget("a/x.1", usd(1), {}, {}));
  const auto no = refused(ledger->reserve_budget("a/x.1", usd(2), {}, {}));
  EXPECT_EQ(no.message, "a/x.1 already holds a reservation");
  EXPECT_EQ(no.needed, usd(2));
  // Nothing limits this ledger, yet the remaining amount is given as $0, so it says nothing about
  // the budget in a refusal of this kind.
  EXPECT_EQ(no.remaining, Usd{0});
  EXPECT_EQ(log->names(), std::vector<std::string>{"budget_reserved"});
}

TEST(BudgetLedger, SettlementByTheTable) {
  struct Case {
    bool held;
    double hold;
    bool reported;
    double given;
    double charged;
    bool event;
  };
  // Whether a hold exists and whether the charge was reported decide the outcome together. An
  // unreported amount is ignored: with a hold the whole hold is charged, and without one nothing
  // is, even when $5 is given. Without a hold, only a reported charge above zero writes an event.
  const Case cases[] = {
      {true, 1, false, 0, 1, true},        // not reported: the whole hold
      {true, 1, true, 2, 2, true},         // reported above the hold: as reported
      {true, 1, true, 0.25, 0.25, true},
      {true, 1, true, -3, 0, true},        // a negative report charges nothing
      {false, 0, false, 0, 0, false},      // nothing held, nothing reported
      {false, 0, true, 0, 0, false},
      {false, 0, false, 5, 0, false},
      {false, 0, true, 0.5, 0.5, true},    // a reported charge without a hold
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<RecordingLog>();
    auto ledger = new_budget_ledger(false, {}, log);
    // Built by hand so that the rows without a hold can settle something that was never reserved.
    // It names budget `b`, which is how even those charges reach the step budget checked at the
    // end.
    BudgetReservation r{"n/x.1", {"b"}, usd(c.hold)};
    if (c.held) {
      ASSERT_TRUE(ledger->reserve_budget("n/x.1", usd(c.hold), {{"b", usd(10)}}, {}));
    }
    std::size_t before = log->lines.size();
    Settlement s = ledger->settle_budget(r, c.reported, usd(c.given));
    EXPECT_EQ(s.charged, usd(c.charged));
    EXPECT_FALSE(s.failure);
    EXPECT_EQ(log->lines.size(), before + (c.event ? 1 : 0));
    EXPECT_EQ(ledger->charged_total(), usd(c.charged));
    // Whatever was charged, the hold is gone afterwards, both from the sum and from the count.
    EXPECT_EQ(ledger->held_total(), Usd{0});
    EXPECT_EQ(ledger->open_holds(), 0u);
    // What was charged counts against the step budget too.
    const auto no = refused(ledger->reserve_budget("n/x.2", usd(10 - c.charged) + Usd{1}, {{"b", usd(10)}}, {}));
    // One micro more than should be left was asked for, so the refusal reveals the exact
    // remainder. After a charge of $2, for example, $8.000001 is asked against a limit of $10 and
    // $8 is left.
    EXPECT_EQ(no.remaining, usd(10 - c.charged));
  }
}

TEST(BudgetLedger, StepBudgetsCountTheirHoldsAndCharges) {
  auto log = std::make_shared<RecordingLog>();
  auto ledger = new_budget_ledger(false, {}, log);  // no ceiling: only step budgets refuse
  std::vector<StepBudget> b{{"render", usd(1)}};
  auto first = ledger->reserve_budget("a#1/x.1", usd(0.3), b, {});
  ASSERT_TRUE(first);
  // One reservation naming the budget twice holds it once.
  ASSERT_TRUE(ledger->reserve_budget("a#2/x.2", usd(0.3), {{"render", usd(1)}, {"render", usd(1)}}, {}));
  // Fills the budget exactly: 0.30 + 0.30 + 0.40 = 1.00. Had the doubled name above been held
  // twice, 0.90 would be taken and this hold would not fit.
  EXPECT_TRUE(ledger->reserve_budget("a#3/x.3", usd(0.4), b, {}));
  const auto no = refused(ledger->reserve_budget("a#4/x.4", Usd{1}, b, {}));
  // The single micro asked for is too small for four decimals, so the message shows $0.0000 needed
  // against $0.0000 left.
  EXPECT_EQ(no.message, "step budget of render reached: a#4/x.4 needs up to $0.0000 and $0.0000 is left");
  // This ledger has no run ceiling; in a refusal by a step budget, `ceiling_usd` holds that step's
  // limit.
  EXPECT_EQ(*log->lines.back().find("ceiling_usd"), core::micros_to_value(usd(1)));
  // A later budget is not checked once an earlier one refuses; an unrelated name is free.
  EXPECT_TRUE(ledger->reserve_budget("b#1/x.5", usd(100), {{"other", usd(100)}}, {}));
  // Replaces a hold of $0.30 by a charge of $0.10, which frees $0.20. The next hold takes all of
  // it, and one micro more is refused again.
  ledger->settle_budget(*first, true, usd(0.1));
  EXPECT_TRUE(ledger->reserve_budget("a#5/x.6", usd(0.2), b, {}));
  EXPECT_FALSE(ledger->reserve_budget("a#6/x.7", Usd{1}, b, {}));
  // A budget with a negative limit holds nothing but $0.
  EXPECT_TRUE(ledger->reserve_budget("c/x.8", Usd{0}, {{"neg", usd(-1)}}, {}));
  EXPECT_FALSE(ledger->reserve_budget("c/x.9", Usd{1}, {{"neg", usd(-1)}}, {}));
}

TEST(BudgetLedger, TheFirstEventFailureStopsEveryLaterHold) {
  auto log = std::make_shared<RecordingLog>();
  // Append 1 is the reservation and append 2 its settlement, so the hold succeeds and the
  // settlement's event is the one that fails.
  log->fail_at = {2};
  auto ledger = new_budget_ledger(true, usd(10), log);
  auto held = ledger->reserve_budget("a/x.1", usd(1), {}, {});
  ASSERT_TRUE(held);
  // The settlement's event fails: the charge stays counted and the failure is reported beside it.
  Settlement s = ledger->settle_budget(*held, true, usd(0.5));
  EXPECT_EQ(s.charged, usd(0.5));
  const std::string text =
      "the run's events.jsonl could not record budget_settled of a/x.1: the budget_settled event could not be written: disk full";
  EXPECT_EQ(s.failure, text);
  EXPECT_EQ(ledger->charged_total(), usd(0.5));
  EXPECT_EQ(ledger->ledger_failure(), text);
  std::size_t lines = log->lines.size();
  // A request for $0 can never pass the ceiling, so this error can come only from the recorded
  // failure. Both later holds must return the first failure's text unchanged.
  EXPECT_EQ(broken_text(ledger->reserve_budget("b/x.2", usd(0), {}, {})), text);
  EXPECT_EQ(broken_text(ledger->reserve_budget("c/x.3", usd(100), {}, {})), text) << "broken wins over the ceiling";
  EXPECT_EQ(log->lines.size(), lines) << "a broken ledger writes nothing more";
}

TEST(BudgetLedger, AFailedHoldOrRefusalEventIsBroken) {
  {
    auto log = std::make_shared<RecordingLog>();
    log->fail_at = {1};
    auto ledger = new_budget_ledger(true, usd(1), log);
    // The amount fits under the ceiling, so the failed event alone turns this into an error. A
    // hold that is not in the log must not stay in memory either, since a rebuild from the events
    // would not know of it.
    auto r = ledger->reserve_budget("a/x.1", usd(0.5), {}, "k");
    EXPECT_EQ(broken_text(r),
              "the run's events.jsonl could not record budget_reserved of a/x.1: the budget_reserved event could not be "
              "written: disk full");
    EXPECT_EQ(ledger->held_total(), Usd{0}) << "no hold is recorded";
    EXPECT_EQ(ledger->open_holds(), 0u);
  }
  {
    auto log = std::make_shared<RecordingLog>();
    log->fail_at = {1};
    auto ledger = new_budget_ledger(true, usd(1), log);
    // $2 is over the ceiling of $1, but its refusal cannot be written, so the caller gets the
    // broken ledger's error and not an ordinary refusal.
    EXPECT_EQ(broken_text(ledger->reserve_budget("a/x.1", usd(2), {}, {})),
              "the run's events.jsonl could not record budget_refused of a/x.1: the budget_refused event could not be "
              "written: disk full");
  }
}

TEST(BudgetLedger, RestoreChargesWhatEarlierInvocationsLeft) {
  // The amount's member name is a parameter because reservations, settlements and refusals each
  // store it under a different one.
  auto event = [](const char* name, const char* node, const char* member, JsonValue amount) {
    JsonObject o;
    o.insert({"event", JsonValue(name)});
    o.insert({"node_id", JsonValue(node)});
    o.insert({member, std::move(amount)});
    return JsonValue(std::move(o));
  };
  std::vector<JsonValue> events{
      event("budget_reserved", "a#1/i.1", "amount_usd", JsonValue::float_unchecked(0.5)),
      event("budget_settled", "a#1/i.1", "charged_usd", JsonValue::float_unchecked(0.125)),
      event("budget_reserved", "b#1/i.2", "amount_usd", JsonValue::float_unchecked(0.2)),
      event("budget_reserved", "b#1/i.2", "amount_usd", JsonValue::float_unchecked(0.75)),  // replaces 0.2
      event("budget_refused", "c#1/i.3", "needed_usd", JsonValue(9)),                       // changes nothing
      event("budget_settled", "nobudget", "charged_usd", JsonValue(1)),                     // no hold before it
      event("budget_reserved", "c#1/i.4", "amount_usd", JsonValue("lots")),                 // reads as 0
      event("node_started", "x", "amount_usd", JsonValue(100)),
  };
  JsonObject bad;
  bad.insert({"event", JsonValue("budget_settled")});
  // The node id is a number where text is expected. The event must be passed over, or its $100
  // would show in the total.
  bad.insert({"node_id", JsonValue(7)});
  bad.insert({"charged_usd", JsonValue(100)});
  events.emplace_back(std::move(bad));

  // No log is given: the ledger can be rebuilt and can refuse a hold without one, and the missing
  // log is not treated as a write failure.
  auto ledger = new_budget_ledger(true, usd(3), nullptr);
  std::vector<std::string> asked;
  // The callback is given the part of the node id before the slash, `b#1` for `b#1/i.2`, or the
  // whole id when there is no slash. It returns the step budgets that the restored charge counts
  // against.
  ledger->restore_budget_ledger(events, [&](std::string_view id) {
    asked.emplace_back(id);
    if (id == "b#1") return std::vector<StepBudget>{{"shared", usd(1)}};
    return std::vector<StepBudget>{};
  });
  // The settlement of a#1 gives 0.125, the one without a hold gives 1, and b#1's open hold is
  // charged whole at its later amount, 0.75. That makes 1.875, and nothing stays held.
  EXPECT_EQ(ledger->charged_total(), usd(0.125 + 1 + 0.75));
  EXPECT_EQ(ledger->held_total(), Usd{0});
  // Steps are asked about when they are charged, not when they are first seen: the two settled
  // ones come first, then those whose holds were still open after the last event.
  EXPECT_EQ(asked, (std::vector<std::string>{"a#1", "nobudget", "b#1", "c#1"}));
  const auto no = refused(ledger->reserve_budget("b#1/i.9", usd(0.3), {{"shared", usd(1)}}, {}));
  // The 0.75 restored for b#1 was charged to `shared` through the callback, which leaves 0.25 of
  // its $1 and refuses 0.30.
  EXPECT_EQ(no.remaining, usd(0.25));
}

TEST(BudgetLedger, AnInterruptedCallSentAgainIsChargedOnce) {
  const std::string call(64, 'c');
  // Writes the reservation event by hand, with the `invocation_id` that the recording log does not
  // add. The restore needs it to tell which run sent the call.
  auto hold = [&](const char* invocation, const char* node, double amount) {
    JsonObject o;
    o.insert({"event", JsonValue("budget_reserved")});
    o.insert({"node_id", JsonValue(node)});
    o.insert({"call", JsonValue(call)});
    o.insert({"amount_usd", JsonValue::float_unchecked(amount)});
    o.insert({"invocation_id", JsonValue(invocation)});
    return JsonValue(std::move(o));
  };
  auto settled = [](const char* node, double charged) {
    JsonObject o;
    o.insert({"event", JsonValue("budget_settled")});
    o.insert({"node_id", JsonValue(node)});
    o.insert({"charged_usd", JsonValue::float_unchecked(charged)});
    o.insert({"reported", JsonValue(true)});
    return JsonValue(std::move(o));
  };
  // Invocation x: attempt 1 failed and was settled, attempt 2 was cut off; invocation y sent attempt 2
  // again and was cut off too. Both open holds are charged whole until the resend settles.
  const std::vector<JsonValue> recorded{hold("x", "a#1/x.1", 0.5), settled("a#1/x.1", 0.01),
                                        hold("x", "a#1/x.2", 0.5), hold("y", "a#1/y.1", 0.5)};
  // The restored state charges 0.01 + 0.5 + 0.5. A reported settlement releases both open holds
  // and leaves 0.01 + 0.04 = 0.05. An unreported one releases neither and adds its own whole hold,
  // which gives 1.51.
  struct Case {
    const char* what;
    bool reported;
    double total;  // after the resend settles at $0.04
    std::size_t released;
  } cases[] = {
      {"a reported charge: the provider knew the send, the earlier holds go", true, 0.01 + 0.04, 2},
      {"an unreported charge: the answer was lost, every hold stays charged", false, 0.01 + 0.5 + 0.5 + 0.5, 0},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<RecordingLog>();
    auto ledger = new_budget_ledger(true, usd(5), log);
    ledger->restore_budget_ledger(recorded, {});
    EXPECT_EQ(ledger->charged_total(), usd(0.01 + 0.5 + 0.5)) << c.what;
    EXPECT_EQ(ledger->committed_by("a#1"), usd(0.01 + 0.5 + 0.5)) << c.what;
    // A different call key, to show that the interrupted sends are matched by key. This hold is
    // never settled, and that matters for the rebuilt total at the end.
    auto other = ledger->reserve_budget("b#1/z.1", usd(0.5), {}, std::string(64, 'd'));
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(ledger->resend_interrupted(std::string(64, 'd'), *other)) << "another call sent nothing before";
    auto again = ledger->reserve_budget("a#1/z.2", usd(0.5), {}, call);
    ASSERT_TRUE(again.has_value());
    // Attempt 1 was settled, so attempt 2 of invocation x is the earliest send still open. The
    // recorded events carry no `attempt` member, so the number has to come from the events
    // themselves.
    EXPECT_EQ(ledger->resend_interrupted(call, *again), (InterruptedSend{"x", 2}))
        << c.what << ": the first unsettled send names the key";
    EXPECT_FALSE(ledger->resend_interrupted(call, *again)) << "only once";
    // The resend's own settlement will be the line at this index and the releases follow it, which
    // is why the loop below starts one later.
    const std::size_t before = log->lines.size();
    Settlement s = ledger->settle_budget(*again, c.reported, usd(0.04));
    EXPECT_FALSE(s.failure);
    EXPECT_EQ(ledger->charged_total(), usd(c.total)) << c.what;
    std::vector<std::string> released;
    for (std::size_t i = before + 1; i < log->lines.size(); ++i) {
      // An earlier hold is released by a settlement of $0 in the log, so a later restore needs no
      // special event to see that it is gone.
      EXPECT_EQ(log->lines[i].find("charged_usd")->number_as_double(), 0.0);
      released.push_back(log->lines[i].find("node_id")->as_text());
    }
    EXPECT_EQ(released.size(), c.released) << c.what;
    if (c.released) {
      EXPECT_EQ(released, (std::vector<std::string>{"a#1/x.2", "a#1/y.1"}));
    }
    // What the log now says is what a later resume restores.
    std::vector<JsonValue> all = recorded;
    all.insert(all.end(), log->lines.begin(), log->lines.end());
    auto rebuilt = new_budget_ledger(true, usd(5), nullptr);
    rebuilt->restore_budget_ledger(all, {});
    // The live ledger counts b's open $0.50 as held, but a restore charges open holds, so the
    // rebuilt total is higher by that amount: 0.55 in the reported case and 2.01 in the other.
    EXPECT_EQ(rebuilt->charged_total(), usd(c.total + 0.5)) << c.what << " (and b's hold, left open)";
  }
}

TEST(BudgetLedger, AHoldNamesItsSendsAndTheLastOneOfACallIsSentAgain) {
  const std::string call(64, 'c');
  // What a ledger writes for holds and for sends under a kept hold, from invocation `invocation`.
  auto run = [&](const char* invocation, auto&& body) {
    // Each run starts with a fresh log and ledger, as a separate invocation would, so two runs can
    // hold the same call without meeting each other.
    auto log = std::make_shared<RecordingLog>();
    auto ledger = new_budget_ledger(true, usd(5), log);
    body(*ledger);
    std::vector<JsonValue> out;
    for (JsonValue line : log->lines) {
      JsonObject o = line.as_object();
      // Added to a copy of each line, because the recording log stores only what the ledger passes
      // it. Restoring relies on it to name the send.
      o.insert({"invocation_id", JsonValue(invocation)});
      out.emplace_back(std::move(o));
    }
    return out;
  };
  auto hold = [&](const char* node, SendRecord send) {
    return [=](BudgetLedger& l) { ASSERT_TRUE(l.reserve_budget(node, usd(0.5), {}, call, send).has_value()); };
  };
  // Makes one hold and then notes a second send under it. The log gets two reservation lines for
  // one node, and note_send must report no failure.
  auto hold_then_send = [&](const char* node, SendRecord first, SendRecord then) {
    return [=](BudgetLedger& l) {
      auto held = l.reserve_budget(node, usd(0.5), {}, call, first);
      ASSERT_TRUE(held.has_value());
      EXPECT_FALSE(l.note_send(*held, call, then));
    };
  };
  // Settles the first send's hold at $0.02 before the next hold is made, so only the second is
  // still open when the events are restored.
  auto failed_then_hold = [&](SendRecord failed, SendRecord then) {
    return [=](BudgetLedger& l) {
      auto held = l.reserve_budget("a#1/x.1", usd(0.5), {}, call, failed);
      ASSERT_TRUE(held.has_value());
      l.settle_budget(*held, true, usd(0.02));
      ASSERT_TRUE(l.reserve_budget("a#1/x.2", usd(0.5), {}, call, then).has_value());
    };
  };
  // Puts the earlier invocation's events first. Order matters when restoring, as a later
  // reservation for a node replaces the one before it.
  auto joined = [](std::vector<JsonValue> a, const std::vector<JsonValue>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A kept hold is recorded twice but charged once, hence 0.5 for two sends. Two invocations that
  // each left a hold give 1.0, and a failed send settled at 0.02 followed by an open hold gives
  // 0.52. In the third case y's record names x's key, and that name wins over the invocation that
  // wrote the line.
  struct Case {
    const char* what;
    std::vector<JsonValue> recorded;
    InterruptedSend send;
    double charged;  // restored: every open hold once, and what was settled
  } cases[] = {
      {"a send under a kept hold: the one after the send nobody admitted",
       run("x", hold_then_send("a#1/x.1", {1, "", 0}, {2, "", 0})), {"x", 2, 0}, 0.5},
      {"a renewed key", run("x", hold_then_send("a#1/x.1", {4, "", 0}, {4, "", 3})), {"x", 4, 3}, 0.5},
      {"a resend names the key it went under",
       joined(run("x", hold("a#1/x.1", {3, "", 0})), run("y", hold("a#1/y.1", {3, "x", 1}))), {"x", 3, 1}, 1.0},
      {"a resend nobody admitted, then a send under the resumed run's own key",
       joined(run("x", hold("a#1/x.1", {1, "", 0})), run("y", hold_then_send("a#1/y.1", {1, "x", 0}, {2, "", 0}))),
       {"y", 2, 0}, 1.0},
      {"a settled hold's sends are not sent again", run("x", failed_then_hold({1, "", 0}, {2, "", 0})), {"x", 2, 0},
       0.52},
  };
  for (const Case& c : cases) {
    auto ledger = new_budget_ledger(true, usd(5), nullptr);
    ledger->restore_budget_ledger(c.recorded, {});
    EXPECT_EQ(ledger->charged_total(), usd(c.charged)) << c.what;
    // Looking the send up does not use it up: the call further down, which ties it to the new
    // reservation, must still find the same one. Only after that is it gone.
    EXPECT_EQ(ledger->interrupted_send(call), c.send) << c.what;
    auto again = ledger->reserve_budget("a#1/z.1", usd(0.5), {}, call);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(ledger->resend_interrupted(call, *again), c.send) << c.what;
    EXPECT_FALSE(ledger->interrupted_send(call)) << c.what << ": taken once";
  }
  // The second record of a kept hold is the hold as it stands, with the new send's name.
  auto lines = run("x", hold_then_send("a#1/x.1", {1, "", 0}, {2, "", 1}));
  ASSERT_EQ(lines.size(), 2u);
  // Restoring replaces a node's earlier record by the later one, so the second line has to repeat
  // the amount and the call or the rebuilt hold would lose them.
  for (const char* member : {"node_id", "call", "amount_usd"})
    EXPECT_EQ(*lines[1].find(member), *lines[0].find(member)) << member;
  EXPECT_EQ(lines[0].find("attempt")->as_u64(), 1u);
  EXPECT_EQ(lines[0].find("renewal"), nullptr) << "no renewal, no member";
  EXPECT_EQ(lines[1].find("attempt")->as_u64(), 2u);
  EXPECT_EQ(lines[1].find("renewal")->as_u64(), 1u);
  EXPECT_EQ(lines[1].find("resends"), nullptr);
}

TEST(BudgetLedger, OwnPlanProvidersAreTheOnlyOnesAllowedWhenSet) {
  auto ledger = new_budget_ledger(true, {}, nullptr);
  EXPECT_TRUE(ledger->allows_provider("openai"));
  ledger->with_own_plan_providers({"codex"});
  EXPECT_TRUE(ledger->allows_provider("codex"));
  EXPECT_FALSE(ledger->allows_provider("openai"));
  // Provider names are matched exactly, letter case included.
  EXPECT_FALSE(ledger->allows_provider("Codex"));
}

TEST(CallBudget, KeepsItsSpendingAndItsFirstFailure) {
  auto log = std::make_shared<RecordingLog>();
  // The appends in order are: reserve a, settle a, reserve b, settle b. The fourth is the one that
  // fails, so b's reservation is still written, as the third line.
  log->fail_at = {4};
  auto ledger = new_budget_ledger(true, usd(10), log);
  LedgerCallBudget budget(ledger);
  EXPECT_EQ(budget.spent(), std::nullopt);
  auto a = budget.reserve_for_call("s/x.1", usd(1), {}, "key");
  ASSERT_TRUE(a);
  EXPECT_EQ(*log->lines[0].find("call"), JsonValue("key"));
  EXPECT_EQ(budget.settle(*a, true, usd(0)), Usd{0});
  EXPECT_EQ(budget.spent(), Usd{0}) << "a settlement of $0 makes the spending present";
  auto b = budget.reserve("s/x.2", usd(1), {});
  ASSERT_TRUE(b);
  EXPECT_EQ(log->lines[2].find("call"), nullptr);
  // Nothing was reported, so the whole $1 hold is charged, and the charge stands although its
  // event could not be written.
  EXPECT_EQ(budget.settle(*b, false, usd(0)), usd(1));  // its event fails
  EXPECT_EQ(budget.spent(), usd(1));
  ASSERT_TRUE(budget.failure());
  EXPECT_NE(budget.failure()->find("budget_settled of s/x.2"), std::string::npos);
  // A handle that met nothing itself reports the ledger's failure.
  LedgerCallBudget other(ledger);
  EXPECT_EQ(other.failure(), budget.failure());
  // The failure belongs to the ledger the two handles share, so even a $0 request through the
  // second handle is turned away with the same text.
  EXPECT_EQ(broken_text(other.reserve("t/x.3", usd(0), {})), *budget.failure());
}

TEST(StepCharge, IsAbsentUntilTheFirstAddition) {
  StepCharge charge;
  EXPECT_EQ(charge.read(), std::nullopt);
  // Adding $0 is enough to make the charge present: a step that was charged nothing differs from
  // one that was never charged.
  charge.add(Usd{0});
  EXPECT_EQ(charge.read(), Usd{0});
  charge.add(Usd::max());
  charge.add(Usd{5});
  // The sum stops at the largest amount instead of overflowing into a negative one.
  EXPECT_EQ(charge.read(), Usd::max());
}

// Many threads hold and settle against a small ceiling: the charged total and the open holds together
// never pass it (unless a report above a hold did), and a ledger rebuilt from the events charges the
// same total.
TEST(BudgetLedger, ManyThreadsNeverPassTheCeiling) {
  auto log = std::make_shared<RecordingLog>();
  const Usd ceiling = usd(2);
  auto ledger = new_budget_ledger(true, ceiling, log);
  std::atomic<bool> done{false};
  std::atomic<bool> crossed{false};
  std::thread watcher([&] {
    while (!done.load()) {
      // Both sums must come from one call. Read separately, a settlement between the two reads
      // could count the same money as held and as charged, and the watcher would see a crossing
      // that never happened.
      BudgetTotals t = ledger->totals();
      if (t.charged + t.held > ceiling) crossed = true;
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> refusals{0};
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      // Seeded by the worker's number, so each worker draws from a repeatable sequence; how the
      // threads interleave still differs from run to run.
      std::mt19937 rng(w);
      for (int i = 0; i < 400; ++i) {
        std::string node = fmt::format("w{}/c.{}", w, i);
        // At most 99,999 micros, just under $0.10. With 3200 requests and about a third charged in
        // full, the demand is far above $2, so refusals are bound to come.
        Usd hold{static_cast<std::int64_t>(rng() % 100'000)};
        auto r = ledger->reserve_budget(node, hold, {}, {});
        if (!r) {
          ++refusals;
          continue;
        }
        switch (rng() % 3) {
          case 0: ledger->settle_budget(*r, false, {}); break;
          // The remainder runs from 0 to the hold itself, so no report goes above its hold and the
          // ceiling must stand. Adding 1 also avoids a division by zero when the hold is 0.
          case 1: ledger->settle_budget(*r, true, Usd{static_cast<std::int64_t>(rng() % (hold.micros + 1))}); break;
          default: ledger->settle_budget(*r, true, Usd{0}); break;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  // Set only once the workers have ended, so the watcher samples during the whole run. It is
  // joined before `crossed` is read.
  done = true;
  watcher.join();
  EXPECT_FALSE(crossed.load());
  EXPECT_LE(ledger->charged_total(), ceiling);
  EXPECT_GT(refusals.load(), 0) << "the ceiling was small enough to refuse";
  EXPECT_EQ(ledger->open_holds(), 0u);
  auto rebuilt = new_budget_ledger(true, ceiling, nullptr);
  rebuilt->restore_budget_ledger(log->lines, {});
  // All holds are settled, so the rebuild has no open ones to charge, and the totals agree only if
  // each settlement reached the log with the amount that was counted.
  EXPECT_EQ(rebuilt->charged_total(), ledger->charged_total());
}

}  // namespace
}  // namespace zu::runtime
