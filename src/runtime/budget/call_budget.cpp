/*
 * Forwards one call's holds and settlements to the shared ledger, and remembers under its own
 * mutex the first ledger failure and the sum charged. Ledger calls run while that mutex is free,
 * so the two locks never nest. A separate accumulator totals a step's charges in the same
 * absent-until-first-add way.
 */
#include "runtime/budget/call_budget.hpp"

namespace zu::runtime {

using core::Usd;

void LedgerCallBudget::keep_failure(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = text;
}

// Only a broken ledger is remembered; a refusal by the ceiling or a step budget passes through
// without marking the handle failed.
ReserveResult LedgerCallBudget::kept(ReserveResult result) {
  if (!result)
    if (const auto* broken = std::get_if<BudgetBroken>(&result.error())) keep_failure(broken->text);
  return result;
}

ReserveResult LedgerCallBudget::reserve(std::string node_id, Usd needed, const std::vector<StepBudget>& budgets) {
  return kept(ledger_->reserve_budget(std::move(node_id), needed, budgets, std::nullopt));
}

ReserveResult LedgerCallBudget::reserve_for_call(std::string node_id, Usd needed,
                                                 const std::vector<StepBudget>& budgets, std::string_view call_key,
                                                 const std::optional<SendRecord>& send) {
  return kept(ledger_->reserve_budget(std::move(node_id), needed, budgets, std::string(call_key), send));
}

std::optional<std::string> LedgerCallBudget::note_send(const BudgetReservation& reservation, std::string_view call_key,
                                                       const SendRecord& send) {
  auto failed = ledger_->note_send(reservation, call_key, send);
  if (failed) keep_failure(*failed);
  return failed;
}

Usd LedgerCallBudget::settle(const BudgetReservation& reservation, bool reported, Usd charged,
                             std::string_view reason) {
  Settlement s = ledger_->settle_budget(reservation, reported, charged, reason);
  std::lock_guard lock(mutex_);
  if (s.failure && !failure_) failure_ = std::move(s.failure);
  // Added even when recording the settlement failed, since the charge still counts.
  spent_ = spent_ ? *spent_ + s.charged : s.charged;
  return s.charged;
}

std::optional<std::string> LedgerCallBudget::failure() const {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return failure_;
  }
  // Asked after the lock's scope ends; a break met through another handle shows here too.
  return ledger_->ledger_failure();
}

std::optional<Usd> LedgerCallBudget::spent() const {
  std::lock_guard lock(mutex_);
  return spent_;
}

void StepCharge::add(Usd amount) {
  std::lock_guard lock(mutex_);
  // From absent, adding $2 gives $2, and $3 more gives $5.
  total_ = total_ ? *total_ + amount : amount;
}

std::optional<Usd> StepCharge::read() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace zu::runtime
