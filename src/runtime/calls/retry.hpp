#pragma once
// The attempts of one paid call: before each, a pacing slot and a unit of admitted work; a budget hold
// per attempt (kept over an exchange that sent nothing, reserved anew after one that was settled), made
// durable in the run's log before anything is sent; the exchange raced against the run's stop; the
// handling of each result, the delays between attempts and the limit of six exchanges.
//
// Every hold reserved here is settled exactly once, but the hold of an answer: that one goes back to
// the paid call open, which keeps the answer in the store first and settles it after, so a crash in
// between can cost a hold but never the answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/money/money.hpp"
#include "core/redact/redactor.hpp"
#include "runtime/admission/run_admission.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/budget/call_budget.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/call_event_log.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/call_records.hpp"
#include "runtime/calls/pacing.hpp"
#include "runtime/calls/pacing_observer.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::runtime {

struct RetryPolicy {
  std::chrono::nanoseconds base_delay = std::chrono::milliseconds(500);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(8);
  std::uint32_t factor = 2;
};

inline constexpr std::uint32_t kAttemptLimit = 6;
// The most a provider's retry-after hint may make an attempt wait.
inline constexpr std::chrono::nanoseconds kRetryAfterCap = std::chrono::seconds(60);

// The delay after attempt `attempt`: the larger of the hint (cut to 60 s) and the backoff
// base × factor^(attempt − 1), cut to the policy's maximum (which any overflow gives too).
std::chrono::nanoseconds retry_delay(const RetryPolicy& policy, std::uint32_t attempt,
                                     std::optional<std::chrono::nanoseconds> hint);

// Built once per paid call and shared by its attempts; everything it names outlives the loop. The input
// counts each exchange in its `attempt`.
struct RetryContext {
  CallInput* input = nullptr;
  // Long jobs only: the description every job record write carries, and the store's job records.
  std::optional<PaidCallDescription> job_record;
  JobStoreOps* job_store = nullptr;
  std::optional<std::uint32_t> concurrency;
  std::optional<std::uint32_t> requests_per_minute;
  RetryPolicy policy;
  std::vector<StepBudget> budgets;
  std::function<std::string()> hold_labels;
  CallBudget* budget = nullptr;
  CallPacer* pacing = nullptr;
  StopSignal stop;
  const CallClock* clock = nullptr;
  core::Usd hold_amount;
  PacingObserver* observer = nullptr;
  std::shared_ptr<RunAdmission> admission;
  CallEventLog* events = nullptr;  // flushed after each new hold; none without a log
  AnswerDataCheck answer_check;    // `agent.turn` calls only
  const core::Redactor* redactor = nullptr;  // the adapter's: what the reasons of failed attempts pass
  bool recognises_resends = false;           // the adapter's: it may send an interrupted attempt again
  // The adapter's renewal count of an attempt's key (`CallAdapter::renewals`); none counts 0.
  std::function<std::uint32_t(const CallInput&)> renewals;
  // The last attempt that reached the provider and failed, so that a hold refused after it says why
  // the call was still spending.
  struct FailedAttempt {
    std::uint32_t attempt = 0;
    std::string reason;
  };
  std::optional<FailedAttempt> last_failure;
};

// The outcomes of the attempt loop and of the job paths.
struct AnswerOutcome {
  ProviderAnswer answer;
  std::optional<BudgetReservation> hold;  // open, for the paid call to settle once the answer is kept
  bool stopped = false;                   // the stop was seen at the wake-up that brought the answer
  // The route's pacing place, given back only once the hold is settled: a call let in earlier would
  // find this hold still open and could be refused for a ceiling the answer's charge never nears.
  Permit place;
};
struct RefusedOutcome {
  std::string message;
};
struct BudgetRefusedOutcome {
  BudgetRefused refusal;
};
struct FailedOutcome {
  std::string message;
};
struct UnsettledOutcome {
  std::string reason;
};
struct StoppedOutcome {};
struct StoreFailureOutcome {
  std::string text;
};
struct LedgerFailureOutcome {
  std::string text;
};
using AttemptOutcome = std::variant<AnswerOutcome, RefusedOutcome, BudgetRefusedOutcome, FailedOutcome,
                                    UnsettledOutcome, StoppedOutcome, StoreFailureOutcome, LedgerFailureOutcome>;

// A pacing slot and a unit of admitted work, held together for one attempt.
struct Admitted {
  Permit place;
  std::optional<AdmissionGuard> guard;
};

boost::asio::awaitable<std::optional<Admitted>> pace_and_admit(RetryContext& cx);

// Sleeps the delay on the call's clock unless the stop comes first; false when stopped.
boost::asio::awaitable<bool> sleep_unless_stopped(RetryContext& cx, std::uint32_t attempt,
                                                  std::optional<std::chrono::nanoseconds> hint);

// A new hold for the next attempt (`input->attempt`), made durable in the log; the outcome that ends the
// call otherwise. For an adapter that recognises resends the hold names the send it is for.
std::expected<BudgetReservation, AttemptOutcome> reserve_attempt_hold(RetryContext& cx);

struct RetryNow {};
using RetryDecision = std::variant<RetryNow, FailedOutcome, LedgerFailureOutcome, StoppedOutcome>;
boost::asio::awaitable<RetryDecision> wait_before_retry(RetryContext& cx, std::uint32_t attempt, std::string message);

// An attempt that reached the provider and failed (a failed exchange or job, a refused answer), settled
// with its cost when the provider reported one: the settlement records why, and the call keeps it as its
// last failure.
void settle_failed_attempt(RetryContext& cx, const BudgetReservation& hold, std::optional<core::Usd> cost,
                           std::string_view message);

boost::asio::awaitable<AttemptOutcome> run_call_attempts(RetryContext& cx, CallAdapter& adapter);

}  // namespace zu::runtime
