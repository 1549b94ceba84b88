#pragma once
// The run's budget: every hold a paid call takes against the run's ceiling and its step's budgets,
// every settlement of one, and the run's charged total. One mutex covers each operation whole, its
// event append included, so the check, the event and the change are one step and ledger events reach
// the log in the order they were made. A resumed run rebuilds its charges from the recorded events.
//
// Open holds are summed as they come and go (in 128 bits, saturated when read), so a hold costs as
// much as its step budgets and nothing more. A charge reported above its hold is charged as reported:
// it is the one way past the ceiling, after which only holds of $0 fit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "runtime/budget/ledger_event_log.hpp"

namespace zu::runtime {

// A budget a workflow step declares (`budget.max_usd`); every instance that carries the same name
// draws on it.
struct StepBudget {
  std::string name;
  core::Usd limit;
  friend bool operator==(const StepBudget&, const StepBudget&) = default;
};

// An open hold: what it is for (one paid call of an instance: the text up to the last "/" is the
// instance id), the budgets it counts against in the order given, and the amount (never negative).
struct BudgetReservation {
  std::string node_id;
  std::vector<std::string> budgets;
  core::Usd amount;
  friend bool operator==(const BudgetReservation&, const BudgetReservation&) = default;
};

// Why a hold was not made: refused by the ceiling, a step budget or a node that already holds one;
// or broken, the ledger's first event-log failure.
struct BudgetRefused {
  std::string message;
  core::Usd needed;
  core::Usd remaining;
  friend bool operator==(const BudgetRefused&, const BudgetRefused&) = default;
};
struct BudgetBroken {
  std::string text;
  friend bool operator==(const BudgetBroken&, const BudgetBroken&) = default;
};
using BudgetRefusal = std::variant<BudgetRefused, BudgetBroken>;
using ReserveResult = std::expected<BudgetReservation, BudgetRefusal>;

// What a settlement charged, and the failure to record it when its event could not be written; the
// charge counts either way.
struct Settlement {
  core::Usd charged;
  std::optional<std::string> failure;
};

// An attempt an earlier invocation held for and never settled: the invocation whose key it went out
// under, the attempt's number and how often the provider had admitted nothing under that attempt.
struct InterruptedSend {
  std::string sender;
  std::uint32_t attempt = 1;
  std::uint32_t renewal = 0;
  friend bool operator==(const InterruptedSend&, const InterruptedSend&) = default;
};

// What names the send a hold is for, recorded with the hold before it leaves: its attempt, the earlier
// invocation whose key it goes out under when it sends an interrupted one again (empty: this one's),
// and the renewal count of its key.
struct SendRecord {
  std::uint32_t attempt = 1;
  std::string resends;
  std::uint32_t renewal = 0;
  friend bool operator==(const SendRecord&, const SendRecord&) = default;
};

// The charged total and the sum of the open holds, read together.
struct BudgetTotals {
  core::Usd charged;
  core::Usd held;
};

// The step budgets of an instance id; empty when it is unknown or has none.
using StepBudgetLookup = std::function<std::vector<StepBudget>(std::string_view instance_id)>;

class BudgetLedger {
 public:
  // The ceiling counts only when present; a live run without one has a present ceiling of $0.
  BudgetLedger(bool ceiling_present, core::Usd ceiling, std::shared_ptr<LedgerEventLog> events);
  BudgetLedger(const BudgetLedger&) = delete;
  BudgetLedger& operator=(const BudgetLedger&) = delete;

  // Only while the ledger is being built: the providers a run without a ceiling may still call.
  void with_own_plan_providers(std::set<std::string, std::less<>> providers);
  bool allows_provider(std::string_view provider) const;

  ReserveResult reserve_budget(std::string node_id, core::Usd needed, const std::vector<StepBudget>& budgets,
                               std::optional<std::string> call_key, const std::optional<SendRecord>& send = {});
  // Another send under the open hold `reservation` (the one before it admitted nothing): recorded as
  // the hold again, with the same amount and what names the new send. The failure text when the
  // event could not be written; nothing for a hold that is not open.
  std::optional<std::string> note_send(const BudgetReservation& reservation, std::string_view call_key,
                                       const SendRecord& send);
  // `reason`, when not empty, is why the hold's attempt failed; its event carries it beside the charge.
  Settlement settle_budget(const BudgetReservation& reservation, bool reported, core::Usd charged,
                           std::string_view reason = {});

  std::optional<std::string> ledger_failure() const;
  core::Usd charged_total() const;
  core::Usd held_total() const;
  BudgetTotals totals() const;
  std::size_t open_holds() const;
  // What one instance's calls hold and have been charged (a node id's text up to its last "/").
  core::Usd committed_by(std::string_view instance_id) const;
  std::optional<core::Usd> ceiling() const { return ceiling_; }

  // Charges what the recorded events say an earlier invocation charged: each settlement as recorded,
  // each hold left unsettled in full. Changes nothing but the charged totals (and what it keeps of the
  // unsettled holds of calls, for `resend_interrupted`).
  void restore_budget_ledger(const std::vector<core::JsonValue>& events, const StepBudgetLookup& lookup);

  // The open hold `reservation` is for a call that an earlier invocation sent and never settled, and
  // goes to a provider that recognises a send again under the key it first saw: gives who sent it and
  // its attempt, once per call. When the hold settles at a reported charge, the earlier hold is
  // settled at nothing, since the provider charged the call once; otherwise both stay charged.
  std::optional<InterruptedSend> resend_interrupted(std::string_view call_key, const BudgetReservation& reservation);
  // The same send, without taking it: what the next hold of the call would send again.
  std::optional<InterruptedSend> interrupted_send(std::string_view call_key) const;

 private:
  struct Hold {
    std::vector<std::string> budgets;   // as given
    std::vector<std::string> distinct;  // each name once, for the held sums
    core::Usd amount;
  };

  // Appends under the held mutex; on failure, the ledger's failure text (kept in `broken_` first).
  std::optional<std::string> append_locked(std::string_view event, std::string_view node_id, core::JsonObject fields);
  static void add_send_fields(core::JsonObject& fields, const SendRecord& send);
  void charge_locked(core::Usd amount, const std::vector<std::string>& budgets);
  core::Usd open_locked() const;
  core::Usd held_by_locked(std::string_view budget) const;

  const std::optional<core::Usd> ceiling_;
  const std::shared_ptr<LedgerEventLog> events_;
  std::optional<std::set<std::string, std::less<>>> own_plan_providers_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Hold> reservations_;
  __int128 open_sum_ = 0;
  std::unordered_map<std::string, __int128> held_by_budget_;
  tsl::ordered_map<std::string, core::Usd> charged_by_budget_;
  std::unordered_map<std::string, __int128> committed_by_instance_;
  // Holds of calls left unsettled by earlier invocations, by call key, and those being sent again, by
  // the node id of the hold that sends them.
  struct UnsettledHold {
    std::string node_id;
    core::Usd amount;
    std::vector<std::string> budgets;
  };
  // A call's first unsettled send is the key every later one went out under; all its holds are
  // released together.
  struct Unsettled {
    InterruptedSend send;
    std::vector<UnsettledHold> holds;
  };
  std::unordered_map<std::string, Unsettled> interrupted_;
  std::unordered_map<std::string, Unsettled> resending_;
  std::optional<std::string> broken_;
  core::Usd charged_;
};

// The ledger of a run: the ceiling is present when the run is live or one was given.
std::shared_ptr<BudgetLedger> new_budget_ledger(bool ceiling_present, core::Usd ceiling,
                                                std::shared_ptr<LedgerEventLog> events);

}  // namespace zu::runtime
