#pragma once
// One paid call's handle on the run's ledger: its reservations and settlements go through it, and it
// keeps what this call was charged and the first ledger failure the call met, which the call reads
// when it ends.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/money/money.hpp"
#include "runtime/budget/budget_ledger.hpp"

namespace zu::runtime {

class CallBudget {
 public:
  virtual ~CallBudget() = default;
  virtual ReserveResult reserve(std::string node_id, core::Usd needed, const std::vector<StepBudget>& budgets) = 0;
  // `send`, when given, names the send the hold is for in its event.
  virtual ReserveResult reserve_for_call(std::string node_id, core::Usd needed, const std::vector<StepBudget>& budgets,
                                         std::string_view call_key, const std::optional<SendRecord>& send = {}) = 0;
  // Another send under an open hold, named in the log (`BudgetLedger::note_send`); the failure text.
  virtual std::optional<std::string> note_send(const BudgetReservation&, std::string_view, const SendRecord&) {
    return std::nullopt;
  }
  // What this call's next hold would send again, without taking it.
  virtual std::optional<InterruptedSend> interrupted_send(std::string_view) const { return std::nullopt; }
  // The charged amount; a failure to record it is kept as this handle's failure. `reason`, when not
  // empty, is why the hold's attempt failed, recorded with the settlement.
  virtual core::Usd settle(const BudgetReservation& reservation, bool reported, core::Usd charged,
                           std::string_view reason) = 0;
  core::Usd settle(const BudgetReservation& reservation, bool reported, core::Usd charged) {
    return settle(reservation, reported, charged, {});
  }
  // The attempt an earlier invocation sent for this call and never settled, when `reservation` is this
  // invocation's first hold for it (see `BudgetLedger::resend_interrupted`).
  virtual std::optional<InterruptedSend> resend_interrupted(std::string_view, const BudgetReservation&) {
    return std::nullopt;
  }
  // This handle's first failure, else the ledger's.
  virtual std::optional<std::string> failure() const = 0;
  // The sum of this handle's settlements; none before the first.
  virtual std::optional<core::Usd> spent() const = 0;
};

class LedgerCallBudget final : public CallBudget {
 public:
  explicit LedgerCallBudget(std::shared_ptr<BudgetLedger> ledger) : ledger_(std::move(ledger)) {}

  ReserveResult reserve(std::string node_id, core::Usd needed, const std::vector<StepBudget>& budgets) override;
  ReserveResult reserve_for_call(std::string node_id, core::Usd needed, const std::vector<StepBudget>& budgets,
                                 std::string_view call_key, const std::optional<SendRecord>& send = {}) override;
  std::optional<std::string> note_send(const BudgetReservation& reservation, std::string_view call_key,
                                       const SendRecord& send) override;
  std::optional<InterruptedSend> interrupted_send(std::string_view call_key) const override {
    return ledger_->interrupted_send(call_key);
  }
  using CallBudget::settle;
  core::Usd settle(const BudgetReservation& reservation, bool reported, core::Usd charged,
                   std::string_view reason) override;
  std::optional<InterruptedSend> resend_interrupted(std::string_view call_key,
                                                    const BudgetReservation& reservation) override {
    return ledger_->resend_interrupted(call_key, reservation);
  }
  std::optional<std::string> failure() const override;
  std::optional<core::Usd> spent() const override;

 private:
  ReserveResult kept(ReserveResult result);
  void keep_failure(const std::string& text);

  std::shared_ptr<BudgetLedger> ledger_;
  mutable std::mutex mutex_;
  std::optional<core::Usd> spent_;
  std::optional<std::string> failure_;
};

// What one step attempt's calls charged, absent until the first call adds to it (adding 0 makes it
// present).
class StepCharge {
 public:
  void add(core::Usd amount);
  std::optional<core::Usd> read() const;

 private:
  mutable std::mutex mutex_;
  std::optional<core::Usd> total_;
};

}  // namespace zu::runtime
