/*
 * Takes a capability request from a step to its outcome. The checks run first, from declaration
 * and count to route, request shape and files, and each refusal returns before any flight is
 * joined. The call is then keyed and joins the run's flight table, where it leads, follows a
 * flight or meets a remembered failure. Only a leader makes the paid call, and it publishes the
 * outcome for its followers.
 */
#include "runtime/calls/dispatch.hpp"

#include <fmt/format.h>

#include "runtime/calls/call_records.hpp"
#include "runtime/calls/flight_table.hpp"
#include "runtime/calls/paid_call.hpp"
#include "runtime/calls/request_files.hpp"
#include "runtime/store/records/call_record.hpp"

namespace zu::runtime {

using core::JsonValue;

// The counter belongs to the services, not the step, so labels made from the same services differ
// even within one step. With id `a`, name `r1` and a fresh counter, the first label is a/r1.1.
std::string next_hold_label(const CallServices& services, const StepCallContext& context) {
  return fmt::format("{}/{}.{}", context.id, services.name, services.next_hold_number());
}

namespace {

CallOutcome capability_result(PaidCallResult paid, const std::string& key) {
  if (!paid) return std::unexpected(std::move(paid.error()));
  PaidAnswer& answer = *paid;
  // A cached answer costs this caller $0 whatever `charged` holds; otherwise the charge is passed
  // on as it is.
  std::optional<core::Usd> cost = answer.cached ? std::optional<core::Usd>(core::Usd{0}) : answer.charged;
  return CapabilityCallResult{cost, key, std::move(answer.files), std::move(answer.data), answer.cached};
}

// A shared outcome that sends the follower back to join again: the leader stopped, or it met a
// ceiling that another step's budget may still fit.
bool join_again(const CallOutcome& outcome) {
  if (outcome) return false;
  return outcome.error().is_stopped() || outcome.error().code() == ErrorCode::ceiling_exceeded;
}

}  // namespace

boost::asio::awaitable<CallOutcome> dispatch_capability_request(JsonValue request,
                                                               std::shared_ptr<const CallServices> services,
                                                               std::shared_ptr<const StepCallContext> context,
                                                               std::shared_ptr<StepCallTally> tally,
                                                               std::shared_ptr<RunFileTable> run_files,
                                                               std::string capability) {
  // Keeps the call counted as open until this coroutine ends, through refusals and waits alike.
  OpenCallGuard open(services->open_calls());
  CallDescription call{capability, std::nullopt, std::nullopt};
  const StepRoute* bound = nullptr;
  // Looked up early only so that the errors below can name the route. A missing route is reported
  // later, after the declaration and count checks.
  if (auto it = context->routes.find(capability); it != context->routes.end()) {
    bound = &it->second;
    call.route = core::format_route(*bound->route);
  }
  auto declared = context->declared_calls.find(capability);
  if (declared == context->declared_calls.end())
    co_return std::unexpected(paid_call_error(call, ErrorCode::capability_undeclared,
                                              fmt::format("{} calls {} without declaring it", context->type_name, capability)));
  // This comes before the route, request and file checks, so a call they refuse has already been
  // through the tally. It also sits outside the loop below, so joining again does not count the
  // call twice.
  if (!tally->count_call(capability, declared->second))
    co_return std::unexpected(paid_call_error(
        call, ErrorCode::over_bound,
        fmt::format("{} declared at most {} {} calls", context->type_name, declared->second, capability)));
  if (bound == nullptr)
    co_return std::unexpected(paid_call_error(call, ErrorCode::no_route,
                                              fmt::format("no route serves {} for {}", capability, context->step)));
  if (!request.is_object())
    co_return std::unexpected(paid_call_error(call, ErrorCode::invalid_params, "a capability request is a JSON object"));
  auto files = collect_request_files(request, *run_files);
  if (!files)
    co_return std::unexpected(paid_call_error(call,
                                              files.error().kind == RequestFilesFailure::Kind::UnknownFile
                                                  ? ErrorCode::unknown_file
                                                  : ErrorCode::invalid_params,
                                              std::move(files.error().message)));
  // The step's id is not part of the key, so equal requests from different steps meet in one
  // flight, while another take or route fingerprint gives a separate call.
  const std::string key = call_key(capability, bound->fingerprint, request, context->take);

  // Each round ends with an outcome for this caller or with a flight that gave it none it can use,
  // in which case it joins afresh and may become the leader itself.
  for (;;) {
    FlightJoin joined = services->flights()->join_flight(key, context->id);
    if (auto* kept = std::get_if<RememberedFailure>(&joined)) co_return std::unexpected(kept->failure);
    if (auto* follower = std::get_if<FlightFollower>(&joined)) {
      auto wait = follower->wait();
      bool published = co_await std::move(wait);
      // The leader went away without an outcome, for example because its task was destroyed.
      if (!published) continue;
      SharedOutcome shared = follower->outcome();
      // Say A leads, B follows, and A meets its ceiling. That failure is not B's answer, so B
      // joins again and can lead the call under its own budget.
      if (join_again(*shared)) continue;
      if (!*shared) co_return std::unexpected(shared->error());
      co_return follower_outcome(*services, *run_files, context->id, capability, *call.route, **shared);
    }
    // Held as a local, so if the paid call throws or this coroutine is destroyed, its destructor
    // gives the flight up and the followers wake.
    FlightLeader leader = std::get<FlightLeader>(std::move(joined));
    PaidCall paid{services, context, tally, run_files, capability, *bound, *files, key};
    auto making = make_paid_call(std::move(paid), request);
    PaidCallResult made = co_await std::move(making);
    CallOutcome outcome = capability_result(std::move(made), key);
    // Publishing copies the outcome, so it is still whole for the return below.
    std::move(leader).publish(outcome);
    co_return outcome;
  }
}

}  // namespace zu::runtime
