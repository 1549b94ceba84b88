/*
 * Admits a run's spending against its ceiling and step budgets: an amount is held before a call,
 * then the hold is replaced by what the call is charged. Held sums, charged sums and the
 * commitment per instance change together under one mutex, which the _locked helpers expect to be
 * held already. Holds, refusals and settlements are written to the event log, and a failed write
 * blocks new reservations from then on. After an interruption the log is replayed as charges, and
 * a call sent again under its old key can have its earlier charge taken back.
 */
#include "runtime/budget/budget_ledger.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

namespace zu::runtime {

using core::JsonObject;
using core::JsonValue;
using core::Usd;

namespace {

// Clamps instead of wrapping: a sum one above the 64-bit maximum reads as Usd::max(), not as a
// large negative amount that would look like free budget.
Usd saturate(__int128 sum) {
  if (sum > std::numeric_limits<std::int64_t>::max()) return Usd::max();
  if (sum < std::numeric_limits<std::int64_t>::min()) return Usd::min();
  return Usd{static_cast<std::int64_t>(sum)};
}

Usd at_least_zero(Usd amount) { return amount < Usd{0} ? Usd{0} : amount; }

// Appended rather than a literal plus a string, which GCC 12 misreads as an overlapping copy.
std::string dollars(Usd amount) {
  std::string out(1, '$');
  out += core::format_four_decimals(amount);
  return out;
}

// Keeps the first occurrence of each name in its place: {a, b, a} becomes {a, b}.
std::vector<std::string> distinct_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

// The instance id of a hold's node id: the text before its last "/", or all of it.
std::string_view instance_of(std::string_view node_id) {
  // "a/b/c" gives "a/b" and "a" gives "a". The result is a view into the caller's text, so it is
  // copied into a string before it serves as a map key.
  auto slash = node_id.rfind('/');
  return slash == std::string_view::npos ? node_id : node_id.substr(0, slash);
}

// A count member of a recorded hold, when it holds one that fits 32 bits.
std::optional<std::uint32_t> count_member(const JsonValue& event, std::string_view name) {
  const JsonValue* value = event.find(name);
  // The range check comes before the cast: 4294967296 counts as absent rather than wrapping to 0.
  if (value == nullptr || !value->is_u64() || value->as_u64() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(value->as_u64());
}

}  // namespace

// The flag separates no ceiling from a ceiling of zero: without one the run check is skipped,
// while zero refuses any reservation above zero.
BudgetLedger::BudgetLedger(bool ceiling_present, Usd ceiling, std::shared_ptr<LedgerEventLog> events)
    : ceiling_(ceiling_present ? std::optional<Usd>(ceiling) : std::nullopt), events_(std::move(events)) {}

std::shared_ptr<BudgetLedger> new_budget_ledger(bool ceiling_present, Usd ceiling,
                                                std::shared_ptr<LedgerEventLog> events) {
  return std::make_shared<BudgetLedger>(ceiling_present, ceiling, std::move(events));
}

// Until this is called every provider is allowed; an empty set given here allows none. Neither
// this nor allows_provider takes the mutex, so set it before other threads ask.
void BudgetLedger::with_own_plan_providers(std::set<std::string, std::less<>> providers) {
  own_plan_providers_ = std::move(providers);
}

bool BudgetLedger::allows_provider(std::string_view provider) const {
  return !own_plan_providers_ || own_plan_providers_->contains(provider);
}

// Returns nothing on success, which includes running without an event log, and the failure text
// otherwise. The caller must hold the mutex.
std::optional<std::string> BudgetLedger::append_locked(std::string_view event, std::string_view node_id,
                                                       JsonObject fields) {
  if (!events_) return std::nullopt;
  auto written = events_->append_run_event(event, fields);
  if (written) return std::nullopt;
  std::string text =
      fmt::format("the run's events.jsonl could not record {} of {}: {}", event, node_id, written.error().message);
  // The first failure is the one kept and shown to later calls; a later one is returned only to
  // the call that met it.
  if (!broken_) broken_ = text;
  return text;
}

Usd BudgetLedger::open_locked() const { return saturate(open_sum_); }

Usd BudgetLedger::held_by_locked(std::string_view budget) const {
  auto it = held_by_budget_.find(std::string(budget));
  return it == held_by_budget_.end() ? Usd{0} : saturate(it->second);
}

// Resends and renewal are left out when empty or zero. Restoring reads a missing renewal as 0 and
// a missing resends as a send under the recording invocation's own key.
void BudgetLedger::add_send_fields(JsonObject& fields, const SendRecord& send) {
  fields.insert({"attempt", JsonValue(static_cast<std::uint64_t>(send.attempt))});
  if (!send.resends.empty()) fields.insert({"resends", JsonValue(send.resends)});
  if (send.renewal > 0) fields.insert({"renewal", JsonValue(static_cast<std::uint64_t>(send.renewal))});
}

// Changes no amount in memory. A reservation that is no longer open is not an error: nothing is
// written and nothing is returned.
std::optional<std::string> BudgetLedger::note_send(const BudgetReservation& reservation, std::string_view call_key,
                                                   const SendRecord& send) {
  std::lock_guard lock(mutex_);
  if (broken_) return broken_;
  auto it = reservations_.find(reservation.node_id);
  if (it == reservations_.end()) return std::nullopt;
  // The hold again, as it stands: a resume that reads it charges it once and learns which key went last.
  JsonObject fields;
  fields.insert({"node_id", JsonValue(reservation.node_id)});
  fields.insert({"call", JsonValue(std::string(call_key))});
  // The amount comes from the ledger's own hold, not from the caller's copy of the reservation.
  fields.insert({"amount_usd", core::micros_to_value(it->second.amount)});
  add_send_fields(fields, send);
  return append_locked("budget_reserved", reservation.node_id, std::move(fields));
}

// Checks, records and books under one lock, so two callers cannot both be granted the same
// remaining amount. With a ceiling of 10, 4 charged and 3 held, 3 is left: a need of 3 passes and
// a need of 4 is refused.
ReserveResult BudgetLedger::reserve_budget(std::string node_id, Usd needed, const std::vector<StepBudget>& budgets,
                                           std::optional<std::string> call_key, const std::optional<SendRecord>& send) {
  needed = at_least_zero(needed);
  std::lock_guard lock(mutex_);
  if (broken_) return std::unexpected(BudgetBroken{*broken_});
  // Holds are keyed by node id, so a second one could not be tracked beside the first. This
  // refusal writes no event and reports zero left.
  if (reservations_.contains(node_id))
    return std::unexpected(BudgetRefused{fmt::format("{} already holds a reservation", node_id), needed, Usd{0}});

  auto refuse = [&](std::string message, Usd left, Usd limit) -> ReserveResult {
    JsonObject fields;
    fields.insert({"node_id", JsonValue(node_id)});
    fields.insert({"needed_usd", core::micros_to_value(needed)});
    fields.insert({"remaining_usd", core::micros_to_value(left)});
    fields.insert({"ceiling_usd", core::micros_to_value(limit)});
    // A refusal that could not be recorded is reported as a broken ledger instead, so the caller
    // learns of the more serious failure.
    if (auto failed = append_locked("budget_refused", node_id, std::move(fields)))
      return std::unexpected(BudgetBroken{std::move(*failed)});
    return std::unexpected(BudgetRefused{std::move(message), needed, left});
  };

  if (ceiling_) {
    // Settlements are not capped at their holds, so the charged sum can pass the ceiling. With a
    // ceiling of 10 and 12 charged, 0 is left rather than -2, and a need of zero still passes.
    Usd left = at_least_zero(*ceiling_ - (charged_ + open_locked()));
    if (needed > left)
      return refuse(fmt::format("run ceiling reached: {} needs up to {} and {} is left", node_id, dollars(needed),
                                dollars(left)),
                    left, *ceiling_);
  }
  // All budgets are tested before anything is booked, so a refusal by the last one leaves no
  // partial hold on the others. The first budget that falls short is the one named in the refusal.
  for (const StepBudget& budget : budgets) {
    Usd limit = at_least_zero(budget.limit);
    auto charged = charged_by_budget_.find(budget.name);
    Usd charged_here = charged == charged_by_budget_.end() ? Usd{0} : charged->second;
    Usd left = at_least_zero(limit - (charged_here + held_by_locked(budget.name)));
    if (needed > left)
      return refuse(fmt::format("step budget of {} reached: {} needs up to {} and {} is left", budget.name, node_id,
                                dollars(needed), dollars(left)),
                    left, limit);
  }

  JsonObject fields;
  fields.insert({"node_id", JsonValue(node_id)});
  if (call_key) fields.insert({"call", JsonValue(*call_key)});
  fields.insert({"amount_usd", core::micros_to_value(needed)});
  if (call_key && send) add_send_fields(fields, *send);
  // The hold is on record before it exists in memory. If the write fails nothing has been booked,
  // and if the process ends right after it, a restore finds the hold and charges it in full.
  if (auto failed = append_locked("budget_reserved", node_id, std::move(fields)))
    return std::unexpected(BudgetBroken{std::move(*failed)});

  BudgetReservation reservation{node_id, {}, needed};
  reservation.budgets.reserve(budgets.size());
  for (const StepBudget& budget : budgets) reservation.budgets.push_back(budget.name);
  // Keeps two lists: the names as given, which settlement charges, and the distinct ones, under
  // which the amount is held once per budget.
  Hold hold{reservation.budgets, distinct_names(reservation.budgets), needed};
  open_sum_ += needed.micros;
  committed_by_instance_[std::string(instance_of(node_id))] += needed.micros;
  for (const auto& name : hold.distinct) held_by_budget_[name] += needed.micros;
  // node_id is moved from last, because the reservation and the instance key above are still built
  // from it.
  reservations_.emplace(std::move(node_id), std::move(hold));
  return reservation;
}

// The amount may be negative: settle_budget uses that to take back a charge made when the ledger
// was restored.
void BudgetLedger::charge_locked(Usd amount, const std::vector<std::string>& budgets) {
  charged_ += amount;
  // A name listed twice is one budget: it is charged once, as it was held once.
  for (const auto& name : distinct_names(budgets)) {
    auto it = charged_by_budget_.find(name);
    if (it == charged_by_budget_.end()) it = charged_by_budget_.insert({name, Usd{0}}).first;
    it.value() += amount;
  }
}

// Swaps a hold for its final charge. With 5 held and 2 reported, the held sum falls by 5, the
// charged sum rises by 2, and the instance's commitment drops by 3.
Settlement BudgetLedger::settle_budget(const BudgetReservation& reservation, bool reported, Usd charged,
                                       std::string_view reason) {
  Usd charge = at_least_zero(charged);
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  if (auto it = reservations_.find(reservation.node_id); it != reservations_.end()) {
    Hold hold = std::move(it->second);
    reservations_.erase(it);
    open_sum_ -= hold.amount.micros;
    committed_by_instance_[std::string(instance_of(reservation.node_id))] -= hold.amount.micros;
    for (const auto& name : hold.distinct) {
      auto held = held_by_budget_.find(name);
      held->second -= hold.amount.micros;
      if (held->second == 0) held_by_budget_.erase(held);
    }
    // Without a reported cost the whole hold is charged, whatever amount was passed in, because
    // the real cost is unknown.
    if (!reported) charge = hold.amount;
    names = std::move(hold.budgets);
  } else {
    // With no open hold, only a reported amount above zero still counts, charged to the names in
    // the caller's reservation. Settling the same reservation again without a report therefore
    // charges nothing and writes no event.
    if (!reported || charged <= Usd{0}) return {Usd{0}, std::nullopt};
    names = reservation.budgets;
  }
  charge_locked(charge, names);
  committed_by_instance_[std::string(instance_of(reservation.node_id))] += charge.micros;
  JsonObject fields;
  fields.insert({"node_id", JsonValue(reservation.node_id)});
  fields.insert({"charged_usd", core::micros_to_value(charge)});
  fields.insert({"reported", JsonValue(reported)});
  if (!reason.empty()) fields.insert({"reason", JsonValue(std::string(reason))});
  // A failed write does not undo the charge: the amount stays counted in memory, and the caller
  // gets it together with the failure text.
  auto failure = append_locked("budget_settled", reservation.node_id, std::move(fields));
  auto resent = resending_.find(reservation.node_id);
  if (resent == resending_.end()) return {charge, std::move(failure)};
  Unsettled earlier = std::move(resent->second);
  // The link to the earlier holds is used up by this settlement, even when it ends up releasing
  // none of them.
  resending_.erase(resent);
  // Only a charge the provider reported says it recognised the send; after a lost answer both may
  // have been charged. The earlier hold is released after this settlement is on record, so a crash
  // between the two counts both again.
  if (!reported || failure) return {charge, std::move(failure)};
  // Restoring charged these holds in full, so each is reversed here. With 5 restored and the
  // resend reported at 3, the charged sum goes from 5 to 8 and back to 3.
  for (const UnsettledHold& hold : earlier.holds) {
    charge_locked(Usd{0} - hold.amount, hold.budgets);
    committed_by_instance_[std::string(instance_of(hold.node_id))] -= hold.amount.micros;
    JsonObject released;
    released.insert({"node_id", JsonValue(hold.node_id)});
    released.insert({"charged_usd", core::micros_to_value(Usd{0})});
    released.insert({"reported", JsonValue(true)});
    released.insert({"reason", JsonValue(fmt::format("sent again as {} under the key it first went out with",
                                                     reservation.node_id))});
    // Stops at the first failed write, so holds further down the list stay charged.
    if (auto failed = append_locked("budget_settled", hold.node_id, std::move(released))) return {charge, failed};
  }
  return {charge, std::nullopt};
}

std::optional<std::string> BudgetLedger::ledger_failure() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

Usd BudgetLedger::charged_total() const {
  std::lock_guard lock(mutex_);
  return charged_;
}

Usd BudgetLedger::held_total() const {
  std::lock_guard lock(mutex_);
  return open_locked();
}

// Reads both figures under one lock. Asking for them in two calls could straddle a settlement and
// count the same amount twice or not at all.
BudgetTotals BudgetLedger::totals() const {
  std::lock_guard lock(mutex_);
  return {charged_, open_locked()};
}

std::size_t BudgetLedger::open_holds() const {
  std::lock_guard lock(mutex_);
  return reservations_.size();
}

// Replays events in the order they were recorded. A settled hold counts at its charge and an open
// one in full: holds of 5 and 4, the first settled at 2, restore as 6 charged and nothing held.
// Charges are added to the present state and no event is written, so replaying the same events
// twice would count them twice.
void BudgetLedger::restore_budget_ledger(const std::vector<JsonValue>& events, const StepBudgetLookup& lookup) {
  tsl::ordered_map<std::string, Usd> open;
  std::vector<std::pair<std::string, Usd>> charges;
  // Of each open hold of a call: the call, its last send and where that was recorded, when its hold
  // named it; the holds each invocation made for each call without naming their sends.
  struct OpenCall {
    std::string call;
    InterruptedSend send;
    std::optional<std::size_t> named_at;
  };
  std::unordered_map<std::string, OpenCall> open_calls;
  std::map<std::pair<std::string, std::string>, std::uint32_t> attempts;
  std::size_t at = 0;
  for (const JsonValue& event : events) {
    // Positions start at 1 and serve only to tell which of two recorded sends came later.
    ++at;
    const JsonValue* node = event.find("node_id");
    const JsonValue* kind = event.find("event");
    if (node == nullptr || !node->is_text() || kind == nullptr || !kind->is_text()) continue;
    const std::string& name = kind->as_text();
    if (name == "budget_reserved") {
      // Assigning rather than adding makes a hold recorded again by note_send count once, at its
      // latest amount.
      open[node->as_text()] = core::usd_to_micros(event.find("amount_usd"));
      const JsonValue* call = event.find("call");
      const JsonValue* sender = event.find("invocation_id");
      if (call != nullptr && call->is_text() && sender != nullptr && sender->is_text()) {
        // An attempt that is missing, zero or too large for 32 bits is treated as an unnamed send.
        if (auto named = count_member(event, "attempt"); named && *named > 0) {
          const JsonValue* resends = event.find("resends");
          // A resend went out under another invocation's key, so that invocation is taken as the
          // sender; otherwise it is the one that recorded the hold.
          std::string key_sender =
              resends != nullptr && resends->is_text() && !resends->as_text().empty() ? resends->as_text() : sender->as_text();
          InterruptedSend send{std::move(key_sender), *named, count_member(event, "renewal").value_or(0)};
          open_calls.insert_or_assign(node->as_text(), OpenCall{call->as_text(), std::move(send), at});
        } else {
          // Older records name no send: a hold's attempt is its count among its invocation's holds.
          const std::uint32_t attempt = ++attempts[{sender->as_text(), call->as_text()}];
          open_calls.insert_or_assign(node->as_text(),
                                      OpenCall{call->as_text(), InterruptedSend{sender->as_text(), attempt}, {}});
        }
      }
    } else if (name == "budget_settled") {
      open.erase(node->as_text());
      open_calls.erase(node->as_text());
      // The charge is kept even when no hold was open, as with a cost reported after its hold had
      // been settled.
      charges.emplace_back(node->as_text(), core::usd_to_micros(event.find("charged_usd")));
    }
  }
  // The ordered map yields open holds by first reservation, and recording a hold again does not
  // move it. The loop below relies on this to meet a call's earliest hold first.
  for (const auto& [node, amount] : open) charges.emplace_back(node, amount);

  std::vector<std::vector<std::string>> budget_names;
  budget_names.reserve(charges.size());
  // Filled index by index alongside the charges. Without a lookup the names stay empty, so the
  // amounts count for the run and the instance but for no step budget.
  for (const auto& [node, _] : charges) {
    std::vector<std::string> names;
    if (lookup)
      for (StepBudget& b : lookup(instance_of(node))) names.push_back(std::move(b.name));
    budget_names.push_back(std::move(names));
  }
  // Taken only now, so the lookup above ran unlocked and could call back into the ledger without a
  // deadlock.
  std::lock_guard lock(mutex_);
  std::unordered_map<std::string, std::size_t> named_last;
  for (std::size_t i = 0; i < charges.size(); ++i) {
    charge_locked(charges[i].second, budget_names[i]);
    committed_by_instance_[std::string(instance_of(charges[i].first))] += charges[i].second.micros;
    auto call = open_calls.find(charges[i].first);
    if (call == open_calls.end()) continue;
    const OpenCall& open_call = call->second;
    // Without named sends, a later unsettled hold of the same call was a resend under the first one's
    // key. A named send is the call's last one: a send under a kept hold went only after the one
    // before it admitted nothing, and a resend names the key it went under.
    Unsettled& unsettled = interrupted_.try_emplace(open_call.call, Unsettled{open_call.send, {}}).first->second;
    unsettled.holds.push_back({charges[i].first, charges[i].second, budget_names[i]});
    if (!open_call.named_at) continue;
    auto last = named_last.find(open_call.call);
    // The latest position wins, not the latest hold: if the first hold was recorded again at
    // position 12 and the second was last recorded at 9, the first one's send is kept.
    if (last == named_last.end() || last->second < *open_call.named_at) {
      unsettled.send = open_call.send;
      named_last.insert_or_assign(open_call.call, *open_call.named_at);
    }
  }
}

// Call it after reserving for the resend: without an open reservation it returns nothing and
// leaves the interrupted send for a later try. On success the earlier holds are tied to this
// reservation, whose settlement decides whether they are released.
std::optional<InterruptedSend> BudgetLedger::resend_interrupted(std::string_view call_key,
                                                                const BudgetReservation& reservation) {
  std::lock_guard lock(mutex_);
  auto it = interrupted_.find(std::string(call_key));
  if (it == interrupted_.end() || !reservations_.contains(reservation.node_id)) return std::nullopt;
  // Copied before the entry is moved away on the next line. Erasing the entry then means a second
  // request for the same call gets nothing.
  InterruptedSend send = it->second.send;
  resending_.insert_or_assign(reservation.node_id, std::move(it->second));
  interrupted_.erase(it);
  return send;
}

// Only looks: the entry stays available for resend_interrupted.
std::optional<InterruptedSend> BudgetLedger::interrupted_send(std::string_view call_key) const {
  std::lock_guard lock(mutex_);
  auto it = interrupted_.find(std::string(call_key));
  if (it == interrupted_.end()) return std::nullopt;
  return it->second.send;
}

// Counts charges plus open holds over all of an instance's nodes: with 5 held for "a/1" and 2
// charged for "a/2", instance "a" has committed 7. An unknown instance has committed zero.
Usd BudgetLedger::committed_by(std::string_view instance_id) const {
  std::lock_guard lock(mutex_);
  auto it = committed_by_instance_.find(std::string(instance_id));
  return it == committed_by_instance_.end() ? Usd{0} : saturate(it->second);
}

}  // namespace zu::runtime
