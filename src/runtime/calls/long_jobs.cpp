/*
 * Takes a provider job through a submission loop and then a single collection, turning each end
 * into an AttemptOutcome. A submission turn paces first, then takes the budget hold, then writes
 * the job record, then sends, so the hold and the Submitting state exist before the provider hears
 * anything. Once the handle is recorded, collection paces again, and one function maps its result
 * to record, hold and outcome; the resume path shares it without a hold. An answer carries its
 * hold and route place out to the caller, while the other ends of a collection settle the hold
 * here.
 */
#include "runtime/calls/long_jobs.hpp"

#include <fmt/format.h>

#include "runtime/calls/exchange_race.hpp"
#include "runtime/store/store_error.hpp"

namespace zu::runtime {

using core::JsonValue;
using core::Usd;

namespace {

struct CollectedAnswer {
  ProviderAnswer answer;
  bool stopped = false;  // seen at the wake-up that saw the stop
};
// The job gave a result but `finish_job_answer` turned it down; the cost the provider reported
// still has to be settled.
struct CollectRefused {
  std::string message;
  std::optional<Usd> cost;
};
// The provider reported a failure that is not retryable, so another collection of this handle
// would bring nothing.
struct CollectEnded {
  std::string message;
  std::optional<Usd> cost;
};
// The job may still finish: the record is left as it was, with its handle, for a later call to
// collect.
struct CollectUnfinished {
  std::string message;
};
struct CollectStopped {};
using CollectAttempt = std::variant<CollectedAnswer, CollectRefused, CollectEnded, CollectUnfinished, CollectStopped>;

core::Redactor redactor_of(const JobAdapter& adapter) { return core::Redactor(adapter.known_secrets()); }

// Both entry points check for a record and a store before pacing or reserving, so this outcome
// leaves nothing to give back.
StoreFailureOutcome no_keeper(const RetryContext& cx) {
  return {StoreError::io(fmt::format("jobs/{}.json", cx.input->key), "the engine gave a long job no job record to keep")
              .message()};
}

// The route's place is handed to `place`, for the caller to give back once the hold is settled.
boost::asio::awaitable<CollectAttempt> collect_job_attempt(RetryContext& cx, JobAdapter& adapter,
                                                           const JsonValue& handle, Permit& place) {
  auto pace = pace_and_admit(cx);
  std::optional<Admitted> admitted = co_await std::move(pace);
  if (!admitted) co_return CollectStopped{};
  auto exchange = race_exchange(cx.stop, adapter.collect(*cx.input, handle));
  auto raced = co_await std::move(exchange);
  // Handed over before any result is looked at, so the place stays held until the caller has dealt
  // with the hold, whichever way this ends.
  place = std::move(admitted->place);
  // A stop wins over a missing result or an error, but not over an answer that arrived at the same
  // wake-up: that one goes on with `stopped` set.
  if (raced.stopped && !(raced.result && raced.result->has_value())) co_return CollectStopped{};
  CollectResult result = std::move(*raced.result);
  if (result) {
    // Copied out first, because `finish_job_answer` consumes the result and a refusal still needs
    // the cost.
    std::optional<Usd> cost = result->cost;
    auto finished = finish_job_answer(adapter, *cx.input, std::move(*result), cx.answer_check);
    if (!finished) co_return CollectRefused{std::move(finished.error()), cost};
    co_return CollectedAnswer{std::move(*finished), raced.stopped};
  }
  // A failure that may not be tried again means the job is over; anything else may still finish.
  if (const auto* failed = std::get_if<ProviderError::Failed>(&result.error().value); failed && !failed->retryable)
    co_return CollectEnded{failed->message, failed->cost};
  co_return CollectUnfinished{result.error().message()};
}

// The record back to `settled`, keeping the handle: the job ended at the provider.
std::optional<StoreFailureOutcome> settle_record(RetryContext& cx, const JsonValue& handle) {
  auto written = write_job_record(*cx.job_store, *cx.job_record, JobState::Settled, handle);
  if (!written) return StoreFailureOutcome{std::move(written.error())};
  return std::nullopt;
}

// What one collection makes of the call. `hold` is the submission's, none when resuming; `place` goes
// back once the hold is settled.
AttemptOutcome after_collection(RetryContext& cx, CollectAttempt collected, const JsonValue& handle,
                                std::optional<BudgetReservation> hold, Permit place) {
  // A store failure replaces the outcome only after the hold is settled, so a record that can't be
  // written never leaves the hold open. On a resumed job `hold` is empty and the budget is left
  // alone, though the record still moves to Settled.
  return std::visit(
      [&](auto&& c) -> AttemptOutcome {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, CollectedAnswer>) {
          // Neither the record nor the hold is settled here: the caller gets the answer with both
          // the hold and the place still open.
          return AnswerOutcome{std::move(c.answer), std::move(hold), c.stopped, std::move(place)};
        } else if constexpr (std::is_same_v<C, CollectRefused> || std::is_same_v<C, CollectEnded>) {
          auto store_failed = settle_record(cx, handle);
          if (hold) settle_failed_attempt(cx, *hold, c.cost, c.message);
          if (store_failed) return std::move(*store_failed);
          return FailedOutcome{std::move(c.message)};
        } else if constexpr (std::is_same_v<C, CollectUnfinished>) {
          if (hold) cx.budget->settle(*hold, false, Usd{0});
          return FailedOutcome{std::move(c.message)};
        } else {
          if (hold) cx.budget->settle(*hold, false, Usd{0});
          return StoppedOutcome{};
        }
      },
      std::move(collected));
}

// Removes the record of a submission that sent nothing, and settles its hold as $0.
std::optional<StoreFailureOutcome> forget_submission(RetryContext& cx, const BudgetReservation& hold) {
  auto dropped = drop_job_record(*cx.job_store, cx.input->key, *cx.budget, hold);
  if (!dropped) return StoreFailureOutcome{std::move(dropped.error())};
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<AttemptOutcome> submit_job(RetryContext& cx, JobAdapter& adapter) {
  if (!cx.job_record || cx.job_store == nullptr) co_return no_keeper(cx);
  // The hold of a turn that sent nothing, carried to the next turn so the same money is not
  // reserved twice. While it is set, a Submitting record also exists and must be removed if the
  // loop ends.
  std::optional<BudgetReservation> kept;
  std::uint32_t attempts = 0;
  JsonValue handle;
  BudgetReservation hold;
  for (;;) {
    auto pace = pace_and_admit(cx);
    std::optional<Admitted> admitted = co_await std::move(pace);
    if (!admitted) {
      if (kept)
        if (auto failed = forget_submission(cx, *kept)) co_return std::move(*failed);
      co_return StoppedOutcome{};
    }
    if (kept) {
      hold = std::move(*kept);
      kept.reset();
    } else {
      auto reserved = reserve_attempt_hold(cx);
      if (!reserved) co_return std::move(reserved.error());
      hold = std::move(*reserved);
    }
    // Written before the send and without a handle, so a process that dies in between leaves a
    // trace that a submission may have gone out.
    if (auto written = write_job_record(*cx.job_store, *cx.job_record, JobState::Submitting, std::nullopt); !written) {
      admitted->place = Permit();
      // Nothing was sent yet, so this settle passes true, where those after a send pass false.
      cx.budget->settle(hold, true, Usd{0});
      co_return StoreFailureOutcome{std::move(written.error())};
    }

    cx.input->attempt = ++attempts;
    auto exchange = race_exchange(cx.stop, adapter.submit(*cx.input));
    auto raced = co_await std::move(exchange);
    // Given back as soon as the exchange ends, so the route is not occupied during the retry waits
    // below; collection asks for a place of its own.
    admitted->place = Permit();
    if (!raced.started) {  // nothing was sent: the record goes as it came
      if (auto failed = forget_submission(cx, hold)) co_return std::move(*failed);
      co_return StoppedOutcome{};
    }
    if (raced.stopped) {
      // A handle given at the very wake-up that saw the stop is kept, so the next run collects it.
      if (raced.result && raced.result->has_value()) {
        auto written = write_job_record(*cx.job_store, *cx.job_record, JobState::Submitted, **raced.result);
        cx.budget->settle(hold, false, Usd{0});
        if (!written) co_return StoreFailureOutcome{std::move(written.error())};
        co_return StoppedOutcome{};
      }
      // With no handle to keep, the record stays at Submitting, since the job may exist at the
      // provider.
      cx.budget->settle(hold, false, Usd{0});
      co_return StoppedOutcome{};
    }

    SubmitResult result = std::move(*raced.result);
    if (result) {
      handle = std::move(*result);
      // The handle must be in the record before collection begins, or a later call could not find
      // the job again.
      if (auto written = write_job_record(*cx.job_store, *cx.job_record, JobState::Submitted, handle); !written) {
        cx.budget->settle(hold, false, Usd{0});
        co_return StoreFailureOutcome{std::move(written.error())};
      }
      break;
    }
    std::string retry_message;
    ProviderError& error = result.error();
    if (auto* not_sent = std::get_if<ProviderError::NotSent>(&error.value)) {
      // `attempts` counts from 1 and includes this turn, so the last allowed attempt ends here
      // instead of sleeping first.
      if (attempts >= kAttemptLimit) {
        if (auto failed = forget_submission(cx, hold)) co_return std::move(*failed);
        co_return FailedOutcome{std::move(not_sent->message)};
      }
      auto sleep = sleep_unless_stopped(cx, attempts, not_sent->retry_after);
      if (!co_await std::move(sleep)) {
        if (auto failed = forget_submission(cx, hold)) co_return std::move(*failed);
        co_return StoppedOutcome{};
      }
      // The record stays in place too; the next turn writes Submitting over it and reuses this
      // hold.
      kept = std::move(hold);
      continue;
    }
    if (auto* refused = std::get_if<ProviderError::InvalidRequest>(&error.value)) {
      if (auto failed = forget_submission(cx, hold)) co_return std::move(*failed);
      co_return RefusedOutcome{std::move(refused->message)};
    }
    // Nobody knows whether the job was taken, so it is not submitted again. The provider's text is
    // redacted before it goes into the record, and the outcome carries the same redacted note.
    if (auto* unknown = std::get_if<ProviderError::Uncertain>(&error.value)) {
      std::string note = core::redacted_detail(redactor_of(adapter), unknown->message);
      auto written = write_job_note(*cx.job_store, *cx.job_record, note);
      cx.budget->settle(hold, false, Usd{0});
      if (!written) co_return StoreFailureOutcome{std::move(written.error())};
      co_return UnsettledOutcome{std::move(note)};
    }
    auto& failed = std::get<ProviderError::Failed>(error.value);
    // The provider answered with a failure, so this attempt is closed with no handle and its hold
    // settled at once. A retry therefore starts with `kept` empty and reserves a new hold.
    auto written = write_job_record(*cx.job_store, *cx.job_record, JobState::Settled, std::nullopt);
    settle_failed_attempt(cx, hold, failed.cost, failed.message);
    if (!written) co_return StoreFailureOutcome{std::move(written.error())};
    if (!failed.retryable) co_return FailedOutcome{std::move(failed.message)};
    retry_message = std::move(failed.message);
    auto wait = wait_before_retry(cx, attempts, std::move(retry_message));
    RetryDecision next = co_await std::move(wait);
    if (auto* gave_up = std::get_if<FailedOutcome>(&next)) co_return std::move(*gave_up);
    if (auto* broken = std::get_if<LedgerFailureOutcome>(&next)) co_return std::move(*broken);
    if (std::holds_alternative<StoppedOutcome>(next)) co_return StoppedOutcome{};
  }

  // `place` and `handle` live in this frame because the collecting coroutine takes both by
  // reference and they must outlast its await.
  Permit place;
  auto collect = collect_job_attempt(cx, adapter, handle, place);
  CollectAttempt collected = co_await std::move(collect);
  co_return after_collection(cx, std::move(collected), handle, std::move(hold), std::move(place));
}

// `handle` is taken by value so that this frame owns it while the collection refers to it. With no
// hold passed on, an answer comes back with an empty one.
boost::asio::awaitable<AttemptOutcome> resume_job(RetryContext& cx, JobAdapter& adapter, JsonValue handle) {
  if (!cx.job_record || cx.job_store == nullptr) co_return no_keeper(cx);
  Permit place;
  auto collect = collect_job_attempt(cx, adapter, handle, place);
  CollectAttempt collected = co_await std::move(collect);
  co_return after_collection(cx, std::move(collected), handle, std::nullopt, std::move(place));
}

}  // namespace zu::runtime
