#include "runtime/calls/paid_call.hpp"

#include <fmt/format.h>

#include "core/routes/route_price.hpp"
#include "core/text/unicode_space.hpp"
#include "core/value/value.hpp"
#include "runtime/calls/long_jobs.hpp"
#include "runtime/calls/pacing_observer.hpp"
#include "runtime/calls/retry.hpp"
#include "runtime/calls/stand_in_call.hpp"
#include "runtime/store/records/job_record.hpp"

namespace zu::runtime {

using core::JsonObject;
using core::JsonValue;
using core::Usd;

std::string unsettled_message(std::string_view capability, std::string_view route, std::string_view take,
                              std::string_view key, std::optional<std::string_view> reason) {
  // A reason made only of white space counts as none, so the message does not end in an empty
  // explanation.
  if (reason && !core::trim_unicode_space(*reason).empty())
    return fmt::format(
        "{} on {} (take {}) was submitted, and nobody can say whether the provider took it: {}. "
        "Check the provider's dashboard, then run zezuv-ud jobs --forget {} to submit it again",
        capability, route, take, *reason, key);
  return fmt::format(
      "{} on {} (take {}) was being submitted when a run stopped, and nobody can say whether the provider took it. "
      "Check the provider's dashboard, then run zezuv-ud jobs --forget {} to submit it again",
      capability, route, take, key);
}

namespace {

// What the attempts or a job left for the call to finish.
struct Finishing {
  // The five references point at locals of make_paid_call, so a Finishing must not outlive that
  // coroutine's frame.
  const PaidCall& call;
  const PaidCallDescription& description;
  const CallDescription& failure_of;
  const core::Redactor& redactor;
  CallBudget& budget;
  bool billed_by_plan = false;
  bool resumed = false;  // collected for a job an earlier call submitted
};

// The result is dropped because the answer is already stored. A record left behind does not lead
// to a new submission, since make_paid_call looks for the stored answer before it reads job
// records.
void remove_job_record_quietly(const Store& store, std::string_view key) { (void)remove_record(store, key); }

// The answer is kept first, then its hold is settled, then the step is charged: a crash at any point
// leaves either no answer and an open hold, or the answer in the store, so the answer is never paid
// for twice.
PaidCallResult complete_answer(const Finishing& f, AnswerOutcome outcome) {
  const CallServices& services = *f.call.services;
  const CallEngine& engine = *services.engine;
  ProviderAnswer& answer = outcome.answer;
  std::optional<JsonValue> usage;
  if (answer.usage && engine.hooks.usage_cost) usage = engine.hooks.usage_cost(*answer.usage, f.billed_by_plan);
  // A failure to keep the answer is not returned yet: the provider has done its work, so the hold
  // must be settled and the step charged first.
  auto record = keep_call_record(services.store(), f.description, answer, answer.cost, std::move(usage));
  // The flag tells a reported cost of zero (true, 0) from no reported cost (false, 0).
  if (outcome.hold) f.budget.settle(*outcome.hold, answer.cost.has_value(), answer.cost.value_or(Usd{0}));
  // Drops the permit here instead of at the end of the function, so it is not held while the
  // record is read back.
  outcome.place = Permit();
  // Read after the settling, so that the settled hold is taken into account. The tally gets zero
  // when there is no amount, while the returned answer keeps the empty value.
  std::optional<Usd> charged = f.budget.spent();
  add_step_charge(*f.call.tally, charged.value_or(Usd{0}));
  if (!record) return std::unexpected(CallFailure::internal(std::move(record.error())));
  // The stop is reported only once the answer is in the store, so a later call with the same key
  // finds it there instead of paying again.
  if (outcome.stopped) return std::unexpected(CallFailure::stopped());
  if (auto failure = f.budget.failure()) return std::unexpected(CallFailure::internal(std::move(*failure)));
  // The result is rebuilt from the record through answer_from_record, as for a stored answer, so a
  // fresh and a cached call hand on files and data made the same way.
  auto back = check_call_record(*record);
  if (!back) return std::unexpected(CallFailure::internal(std::move(back.error())));
  auto recorded = answer_from_record(services.store(), *f.call.run_files, *back);
  if (!recorded) return std::unexpected(CallFailure::internal(std::move(recorded.error())));
  // For a resumed job that cost 0.40 the event says 0, while the returned answer still carries the
  // recorded cost.
  std::optional<Usd> event_cost = f.resumed ? std::optional<Usd>(Usd{0}) : answer.cost;
  // The job record goes only after the event is written. If the append fails the record stays, and
  // the next call that finds the stored answer tries both steps again.
  if (append_call_event(services, f.call.context->id, f.call.capability, f.description.route.id, f.call.key, false,
                        event_cost, false))
    remove_job_record_quietly(services.store(), f.call.key);
  return PaidAnswer{std::move(recorded->files), std::move(recorded->data), back->cost_usd, false, charged};
}

PaidCallResult outcome_result(const Finishing& f, AttemptOutcome outcome) {
  const std::string& capability = f.call.capability;
  const std::string& route = f.description.route.id;
  // Whatever else the call met, the step carries what its attempts charged.
  auto charge_step = [&] {
    // Without an amount nothing is added to the tally.
    if (auto spent = f.budget.spent()) add_step_charge(*f.call.tally, *spent);
  };
  return std::visit(
      [&](auto&& o) -> PaidCallResult {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, AnswerOutcome>) {
          // This branch skips charge_step because complete_answer charges the step itself after
          // settling the hold; doing both would count the amount twice.
          return complete_answer(f, std::move(o));
        } else {
          charge_step();
          if constexpr (std::is_same_v<O, RefusedOutcome>) {
            return std::unexpected(paid_call_error(
                f.failure_of, ErrorCode::capability_refused,
                fmt::format("{} on {} was refused: {}", capability, route, core::redacted_detail(f.redactor, o.message))));
          } else if constexpr (std::is_same_v<O, BudgetRefusedOutcome>) {
            JsonObject extra;
            extra.insert({"needed_usd", core::micros_to_value(o.refusal.needed)});
            extra.insert({"remaining_usd", core::micros_to_value(o.refusal.remaining)});
            return std::unexpected(
                paid_call_error(f.failure_of, ErrorCode::ceiling_exceeded, o.refusal.message, std::move(extra)));
          } else if constexpr (std::is_same_v<O, FailedOutcome>) {
            return std::unexpected(call_failed_error(f.failure_of, core::redacted_detail(f.redactor, o.message)));
          } else if constexpr (std::is_same_v<O, UnsettledOutcome>) {
            // Redacted once, before the text goes to two places: the message and the `reason`
            // member. The message is built first because the string is then moved into the JSON.
            std::string reason = core::redacted_detail(f.redactor, o.reason);
            std::string message =
                unsettled_message(capability, route, take_text(f.description.take), f.call.key, reason);
            JsonObject extra;
            extra.insert({"reason", JsonValue(std::move(reason))});
            return std::unexpected(paid_call_error(f.failure_of, ErrorCode::job_unsettled, std::move(message),
                                                   std::move(extra)));
          } else if constexpr (std::is_same_v<O, StoppedOutcome>) {
            return std::unexpected(CallFailure::stopped());
          } else {
            // Takes the one alternative not named above. A new outcome type with a `text` member
            // would land here unnoticed and be reported as an internal failure.
            return std::unexpected(CallFailure::internal(std::move(o.text)));
          }
        }
      },
      std::move(outcome));
}

}  // namespace

std::expected<CallInput, CallFailure> call_input_of(const PaidCall& call, const JsonValue& request) {
  CallInput input;
  input.key = call.key;
  input.capability = call.capability;
  input.route = *call.route.route;
  input.route_fingerprint = call.route.fingerprint;
  input.request = request;
  input.take = call.context->take;
  for (const core::FileRef& file : call.files) {
    // Each digest is resolved to a store path before any hold or submission, so a failure here
    // costs nothing.
    auto path = digest_path(call.services->store(), file.digest);
    if (!path) return std::unexpected(CallFailure::internal(path.error().message()));
    input.files.insert({file.digest, CallFile{file.digest, file.kind, file.size, std::move(*path)}});
  }
  return input;
}

// Both parameters are taken by value, so the coroutine frame owns them and the references into
// `call` below stay valid across every co_await.
boost::asio::awaitable<PaidCallResult> make_paid_call(PaidCall call, JsonValue request) {
  const CallServices& services = *call.services;
  const CallEngine& engine = *services.engine;
  const Store& store = services.store();
  const core::Route& route = *call.route.route;
  const std::string route_id = core::format_route(route);
  const std::string take = take_text(call.context->take);
  const CallDescription failure_of{call.capability, route_id, call.key};
  const PaidCallDescription description{call.key, call.capability, CallRoute{route_id, call.route.fingerprint}, request,
                                        call.context->take};

  // A stored answer serves every kind of run, for nothing.
  if (auto stored = load_call_record(store, call.key)) {
    auto recorded = answer_from_record(store, *call.run_files, *stored);
    // A stored answer that cannot be turned back into files and data fails the call; falling
    // through would pay for it a second time.
    if (!recorded) co_return std::unexpected(CallFailure::internal(std::move(recorded.error())));
    if (append_call_event(services, call.context->id, call.capability, route_id, call.key, true, Usd{0}, false))
      remove_job_record_quietly(store, call.key);
    // With a recorded cost of 0.40, the caller gets cost 0.40 and no `charged`, and the event
    // above says 0.
    co_return PaidAnswer{std::move(recorded->files), std::move(recorded->data), stored->cost_usd, true, std::nullopt};
  }

  if (engine.stand_in && services.ledger) {
    auto answered = stand_in_call(call, request, description);
    co_return co_await std::move(answered);
  }

  const RegistryEntry* entry = nullptr;
  if (engine.live && services.ledger) {
    // Asked before the registry, so a run that may not pay is told about its ceiling even when no
    // adapter exists.
    if (!services.ledger->allows_provider(route.provider))
      co_return std::unexpected(paid_call_error(
          failure_of, ErrorCode::not_live,
          fmt::format("{} on {} is a paid call, and this run has no ceiling: pass --max-usd (only calls on your own "
                      "plan, such as imagegen@codex, run without one)",
                      call.capability, route_id)));
    // A missing registry and a missing entry end the same way, as no_route. Past this block
    // `entry` is not null.
    if (engine.registry) entry = registry_get(*engine.registry, call.capability, route.provider);
    if (!entry)
      co_return std::unexpected(paid_call_error(failure_of, ErrorCode::no_route,
                                                fmt::format("no adapter serves {} on {}", call.capability, route_id)));
  } else {
    co_return std::unexpected(paid_call_error(failure_of, ErrorCode::not_live,
                                              fmt::format("{} on {} is a paid call; run with --live", call.capability, route_id)));
  }
  JobAdapter* job_adapter = entry->job_adapter();

  std::optional<JsonValue> resume_handle;
  auto job = read_job_record_file(store, call.key);
  // An unreadable record stops the call, because going on could submit a job that is already with
  // the provider.
  if (!job) co_return std::unexpected(CallFailure::internal(job.error().message()));
  if (*job) {
    const JobRecord& record = **job;
    if (record.state == JobState::Submitting) {
      // A note is the reason an earlier submission's outcome was unknown; without one, a stop cut it short.
      std::optional<std::string_view> reason;
      if (record.note) reason = *record.note;
      std::string message = unsettled_message(call.capability, route_id, take, call.key, reason);
      JsonObject extra;
      if (record.note) extra.insert({"reason", JsonValue(*record.note)});
      co_return std::unexpected(
          paid_call_error(failure_of, ErrorCode::job_unsettled, std::move(message), std::move(extra)));
    }
    if (record.state == JobState::Submitted) {
      // Without a handle, or when the route's entry is now a call adapter, the job cannot be
      // collected. It is reported as unsettled rather than submitted anew.
      if (!record.handle || job_adapter == nullptr)
        co_return std::unexpected(paid_call_error(failure_of, ErrorCode::job_unsettled,
                                                  unsettled_message(call.capability, route_id, take, call.key)));
      resume_handle = *record.handle;
    }
  }

  // Checked before the price is worked out, so a malformed request never leads to a hold.
  if (!request.is_object())
    co_return std::unexpected(
        paid_call_error(failure_of, ErrorCode::invalid_params, "a capability request is a JSON object"));

  // The upper end of the price range is held: for a range of 0.10 to 0.30 the amount is 0.30.
  const Usd hold_amount = core::route_units_price(route, core::value_from_json(request)).high;

  auto made_input = call_input_of(call, request);
  if (!made_input) co_return std::unexpected(std::move(made_input.error()));
  CallInput input = std::move(*made_input);

  LedgerCallBudget budget(services.ledger);
  CallPacingObserver observer(services, call.context->id, call.capability, route_id, call.key);
  StoreJobOps job_store(store);
  // Holds plain pointers to the locals around it (input, budget, observer, job store, redactor),
  // so they must stay in scope until the attempts have been awaited.
  RetryContext cx;
  cx.input = &input;
  if (job_adapter) {
    cx.job_record = description;
    cx.job_store = &job_store;
  }
  auto own = call.context->concurrency.find(call.capability);
  // The step's own limit for the capability wins over the route's: with 2 in the step and 8 on the
  // route, 2 is used.
  cx.concurrency = own != call.context->concurrency.end() ? own->second : route.concurrency;
  cx.requests_per_minute = route.requests_per_minute;
  cx.budgets = call.context->budgets;
  // Each call of the function takes a new number, so step `cut`, service name `r1` and number 3
  // give `cut/r1.3`.
  cx.hold_labels = [&services, id = call.context->id] {
    return fmt::format("{}/{}.{}", id, services.name, services.next_hold_number());
  };
  cx.budget = &budget;
  cx.pacing = services.pacing.get();
  cx.stop = services.stop;
  cx.clock = services.clock.get();
  cx.hold_amount = hold_amount;
  cx.observer = &observer;
  cx.admission = services.admission;
  cx.events = services.events.get();
  if (call.capability == "agent.turn") cx.answer_check = engine.hooks.parse_agent_reply;
  const core::Redactor redactor = entry_redactor(*entry);
  cx.redactor = &redactor;
  if (const CallAdapter* adapter = entry->call_adapter()) {
    cx.recognises_resends = adapter->recognises_resends();
    if (cx.recognises_resends) cx.renewals = [adapter](const CallInput& c) { return adapter->renewals(c); };
  }
  // Set after `cx.input` was taken, which works because that pointer refers to this same object.
  input.sender = services.ledger && services.events ? services.name : std::string();

  // Taken before the handle is moved out. The `resumed` inside the branch below is a different
  // variable, the awaitable.
  const bool resumed = resume_handle.has_value();
  AttemptOutcome outcome;
  if (job_adapter) {
    JobAdapter& adapter = *job_adapter;
    // A kept handle leads straight to collecting; submitting here would start a second job for the
    // same key.
    if (resume_handle) {
      auto resumed = resume_job(cx, adapter, std::move(*resume_handle));
      outcome = co_await std::move(resumed);
    } else {
      auto submitted = submit_job(cx, adapter);
      outcome = co_await std::move(submitted);
    }
  } else {
    auto attempts = run_call_attempts(cx, *entry->call_adapter());
    outcome = co_await std::move(attempts);
  }
  Finishing finishing{call, description, failure_of, redactor, budget, entry_billed_by_plan(*entry), resumed};
  co_return outcome_result(finishing, std::move(outcome));
}

}  // namespace zu::runtime
