#include "runtime/calls/retry.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "runtime/async/race.hpp"
#include "runtime/calls/exchange_race.hpp"

namespace zu::runtime {

using core::Usd;
using std::chrono::nanoseconds;

nanoseconds retry_delay(const RetryPolicy& policy, std::uint32_t attempt, std::optional<nanoseconds> hint) {
  nanoseconds hinted = hint ? std::clamp(*hint, nanoseconds::zero(), kRetryAfterCap) : nanoseconds::zero();
  // factor^(attempt - 1) by repeated squaring in 32 bits; an overflow anywhere gives the maximum.
  std::uint32_t exponent = attempt <= 1 ? 0 : attempt - 1;
  std::uint64_t power = 1;
  std::uint64_t base = policy.factor;
  bool overflow = false;
  while (exponent > 0 && !overflow) {
    if (exponent & 1) {
      power *= base;
      if (power > std::numeric_limits<std::uint32_t>::max()) overflow = true;
    }
    exponent >>= 1;
    if (exponent > 0) {
      base *= base;
      if (base > std::numeric_limits<std::uint32_t>::max()) overflow = true;
    }
  }
  nanoseconds backoff = policy.max_delay;
  if (!overflow) {
    __int128 product = static_cast<__int128>(policy.base_delay.count()) * static_cast<__int128>(power);
    if (product <= policy.max_delay.count()) backoff = nanoseconds(static_cast<std::int64_t>(product));
  }
  return std::max(hinted, backoff);
}

boost::asio::awaitable<std::optional<Admitted>> pace_and_admit(RetryContext& cx) {
  if (cx.stop.raised()) co_return std::nullopt;
  bool waited = false;
  PacingRequest request{core::format_route(cx.input->route), cx.concurrency, cx.requests_per_minute, cx.stop, [&cx, &waited] {
                          waited = true;
                          if (cx.observer) cx.observer->on_wait();
                        }};
  auto pacing = cx.pacing->pace_call(std::move(request));
  PacingAnswer answer = co_await std::move(pacing);
  if (answer.stopped || cx.stop.raised()) co_return std::nullopt;
  if (waited && cx.observer) cx.observer->on_admit();
  Admitted admitted{std::move(answer.place), std::nullopt};
  if (cx.admission) {
    admitted.guard = cx.admission->admit_work();
    if (!admitted.guard) co_return std::nullopt;
  }
  co_return admitted;
}

boost::asio::awaitable<bool> sleep_unless_stopped(RetryContext& cx, std::uint32_t attempt,
                                                  std::optional<nanoseconds> hint) {
  if (cx.stop.raised()) co_return false;
  nanoseconds delay = retry_delay(cx.policy, attempt, hint);
  auto wait = race(RaceOrder::Fixed, wait_stopped(cx.stop), cx.clock->wait_until(cx.clock->now() + delay));
  auto won = co_await std::move(wait);
  co_return won.index() == 1;
}

namespace {

std::uint32_t renewals_of(const RetryContext& cx) { return cx.renewals ? cx.renewals(*cx.input) : 0; }

// The key the coming send goes under, as the log names it: the one an earlier invocation's send went
// under when this sends it again, else this invocation's attempt.
SendRecord send_record(const RetryContext& cx) {
  if (const auto& first = cx.input->first_send) return SendRecord{first->attempt, first->sender, first->renewal};
  return SendRecord{cx.input->attempt, {}, renewals_of(cx)};
}

// The cost of an answer or a failure as a settlement: reported when the provider reported one.
void settle_with_cost(RetryContext& cx, const BudgetReservation& hold, std::optional<Usd> cost) {
  cx.budget->settle(hold, cost.has_value(), cost.value_or(Usd{0}));
}

}  // namespace

std::expected<BudgetReservation, AttemptOutcome> reserve_attempt_hold(RetryContext& cx) {
  // Only the first hold of a call in this invocation can send again what an earlier one left unsettled.
  cx.input->first_send.reset();
  std::optional<InterruptedSend> earlier;
  std::optional<SendRecord> send;
  if (cx.recognises_resends) {
    earlier = cx.budget->interrupted_send(cx.input->key);
    send = earlier ? SendRecord{earlier->attempt, earlier->sender, earlier->renewal} : send_record(cx);
  }
  auto reserved = cx.budget->reserve_for_call(cx.hold_labels(), cx.hold_amount, cx.budgets, cx.input->key, send);
  if (!reserved) {
    if (auto* refused = std::get_if<BudgetRefused>(&reserved.error())) {
      // A retry refused for money: the failure that made the call spend again is named beside it.
      if (cx.last_failure)
        refused->message += fmt::format("; attempt {} of the call failed: {}", cx.last_failure->attempt,
                                        cx.last_failure->reason);
      return std::unexpected(BudgetRefusedOutcome{std::move(*refused)});
    }
    return std::unexpected(LedgerFailureOutcome{std::get<BudgetBroken>(reserved.error()).text});
  }
  // The hold must be on the disk before the provider can be asked: after a power cut the resumed run
  // counts it, and so cannot spend past its ceiling.
  if (cx.events) {
    if (auto synced = cx.events->sync_data(); !synced) {
      cx.budget->settle(*reserved, true, Usd{0});
      return std::unexpected(LedgerFailureOutcome{"the run's events.jsonl could not be flushed: " + synced.error().message});
    }
  }
  if (earlier) {
    if (auto first = cx.budget->resend_interrupted(cx.input->key, *reserved))
      cx.input->first_send = CallInput::FirstSend{std::move(first->sender), first->attempt, first->renewal};
  }
  return std::move(*reserved);
}

static std::optional<LedgerFailureOutcome> name_kept_send(RetryContext& cx, const BudgetReservation& hold, bool renewed) {
  if (!cx.recognises_resends) return std::nullopt;
  // A send again of an earlier invocation's attempt that the provider did not admit goes under that
  // key renewed; one that reached nobody goes under the same key.
  if (cx.input->first_send && renewed) ++cx.input->first_send->renewal;
  if (auto failed = cx.budget->note_send(hold, cx.input->key, send_record(cx)))
    return LedgerFailureOutcome{std::move(*failed)};
  if (cx.events) {
    if (auto synced = cx.events->sync_data(); !synced)
      return LedgerFailureOutcome{"the run's events.jsonl could not be flushed: " + synced.error().message};
  }
  return std::nullopt;
}

void settle_failed_attempt(RetryContext& cx, const BudgetReservation& hold, std::optional<Usd> cost,
                           std::string_view message) {
  const core::Redactor rules_only;
  std::string reason = core::redacted_detail(cx.redactor != nullptr ? *cx.redactor : rules_only, message);
  cx.budget->settle(hold, cost.has_value(), cost.value_or(Usd{0}), reason);
  cx.last_failure = RetryContext::FailedAttempt{cx.input->attempt, std::move(reason)};
}

boost::asio::awaitable<RetryDecision> wait_before_retry(RetryContext& cx, std::uint32_t attempt, std::string message) {
  if (auto failure = cx.budget->failure()) co_return LedgerFailureOutcome{std::move(*failure)};
  if (attempt >= kAttemptLimit) co_return FailedOutcome{std::move(message)};
  auto sleep = sleep_unless_stopped(cx, attempt, std::nullopt);
  if (!co_await std::move(sleep)) co_return StoppedOutcome{};
  co_return RetryNow{};
}

namespace {

// What one exchange of a one-exchange adapter gave, by the four kinds the loop treats apart.
struct NotSentResult {
  std::string message;
  std::optional<nanoseconds> retry_after;
};
struct RefusedResult {
  std::string message;
};
struct FailedResult {
  std::optional<Usd> cost;
  std::string message;
  bool retryable = false;
};
using Exchanged = std::variant<NotSentResult, RefusedResult, ProviderAnswer, FailedResult>;

Exchanged exchange_result(ExchangeResult result) {
  if (result) return std::move(*result);
  return std::visit(
      [](auto&& e) -> Exchanged {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ProviderError::NotSent>)
          return NotSentResult{std::move(e.message), e.retry_after};
        else if constexpr (std::is_same_v<E, ProviderError::InvalidRequest>)
          return RefusedResult{std::move(e.message)};
        else if constexpr (std::is_same_v<E, ProviderError::Failed>)
          return FailedResult{e.cost, std::move(e.message), e.retryable};
        else  // an exchange whose outcome nobody knows: money may have moved, and it is not sent again
          return FailedResult{std::nullopt, std::move(e.message), false};
      },
      std::move(result.error().value));
}

}  // namespace

boost::asio::awaitable<AttemptOutcome> run_call_attempts(RetryContext& cx, CallAdapter& adapter) {
  std::optional<BudgetReservation> kept;  // the hold of an attempt that sent nothing
  bool renewed = false;                   // and the provider said it admitted nothing under its key
  std::uint32_t attempts = 0;
  for (;;) {
    auto pace = pace_and_admit(cx);
    std::optional<Admitted> admitted = co_await std::move(pace);
    if (!admitted) {
      if (kept) cx.budget->settle(*kept, true, Usd{0});
      co_return StoppedOutcome{};
    }
    BudgetReservation hold;
    cx.input->attempt = attempts + 1;
    if (kept) {
      hold = std::move(*kept);
      kept.reset();
      // The hold was recorded for the send before; this one is named before it leaves, so that a
      // resumed run sends it again under its own key.
      if (auto broken = name_kept_send(cx, hold, renewed)) {
        cx.budget->settle(hold, true, Usd{0});
        co_return std::move(*broken);
      }
    } else {
      auto reserved = reserve_attempt_hold(cx);
      if (!reserved) co_return std::move(reserved.error());
      hold = std::move(*reserved);
    }

    ++attempts;
    const std::uint32_t renewals_before = renewals_of(cx);
    auto exchange = race_exchange(cx.stop, adapter.call(*cx.input));
    auto raced = co_await std::move(exchange);
    // The place goes back once the exchange has ended and its hold is settled, never before: the next
    // call on the route reserves its own hold as soon as it has the place.
    if (!raced.started) {
      cx.budget->settle(hold, true, Usd{0});
      co_return StoppedOutcome{};
    }
    if (raced.stopped) {
      if (raced.result && raced.result->has_value()) {
        std::optional<Usd> cost = (*raced.result)->cost;
        auto finished = finish_call_answer(adapter, *cx.input, std::move(**raced.result), cx.answer_check);
        if (finished) co_return AnswerOutcome{std::move(*finished), std::move(hold), true, std::move(admitted->place)};
        // A refused answer is charged like an answer; nothing more is tried once stopped.
        settle_with_cost(cx, hold, cost);
        co_return StoppedOutcome{};
      }
      cx.budget->settle(hold, false, Usd{0});
      co_return StoppedOutcome{};
    }

    Exchanged result = exchange_result(std::move(*raced.result));
    std::string retry_message;
    if (auto* not_sent = std::get_if<NotSentResult>(&result)) {
      if (attempts >= kAttemptLimit) {
        cx.budget->settle(hold, true, Usd{0});
        co_return FailedOutcome{std::move(not_sent->message)};
      }
      admitted->place = Permit();  // nothing was spent; the hold is kept for the next attempt
      auto sleep = sleep_unless_stopped(cx, attempts, not_sent->retry_after);
      if (!co_await std::move(sleep)) {
        cx.budget->settle(hold, true, Usd{0});
        co_return StoppedOutcome{};
      }
      kept = std::move(hold);
      renewed = renewals_of(cx) > renewals_before;
      continue;
    }
    if (auto* refused = std::get_if<RefusedResult>(&result)) {
      cx.budget->settle(hold, true, Usd{0});
      co_return RefusedOutcome{std::move(refused->message)};
    }
    if (auto* answer = std::get_if<ProviderAnswer>(&result)) {
      std::optional<Usd> cost = answer->cost;
      auto finished = finish_call_answer(adapter, *cx.input, std::move(*answer), cx.answer_check);
      if (finished) co_return AnswerOutcome{std::move(*finished), std::move(hold), false, std::move(admitted->place)};
      settle_failed_attempt(cx, hold, cost, finished.error());
      retry_message = std::move(finished.error());
    } else {
      auto& failed = std::get<FailedResult>(result);
      settle_failed_attempt(cx, hold, failed.cost, failed.message);
      if (!failed.retryable) co_return FailedOutcome{std::move(failed.message)};
      retry_message = std::move(failed.message);
    }
    admitted->place = Permit();
    auto wait = wait_before_retry(cx, attempts, std::move(retry_message));
    RetryDecision next = co_await std::move(wait);
    if (auto* failed = std::get_if<FailedOutcome>(&next)) co_return std::move(*failed);
    if (auto* broken = std::get_if<LedgerFailureOutcome>(&next)) co_return std::move(*broken);
    if (std::holds_alternative<StoppedOutcome>(next)) co_return StoppedOutcome{};
  }
}

}  // namespace zu::runtime
