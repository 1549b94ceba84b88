/*
 * Drives one run request from lease to report. The answer, the run's stop or the time limit,
 * whichever comes first, sets how the run ended, while the state of the host process decides
 * whether the lease is discarded. An interrupted run gets one grace period to answer its cancel
 * before the host is killed. The session is closed and the lease given up before the report is
 * filled from the session.
 */
#include "runtime/host/step_on_host.hpp"

#include <cmath>

#include "core/json/json.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"

namespace zu::runtime {

namespace asio = boost::asio;

std::optional<std::chrono::nanoseconds> duration_from_secs_f64(std::optional<double> seconds) {
  // NaN needs its own test because it is false in both comparisons and would slip through.
  if (!seconds || std::isnan(*seconds) || *seconds < 0 || *seconds >= 18446744073709551616.0) return std::nullopt;
  long double ns = std::round(static_cast<long double>(*seconds) * 1e9L);
  // Clamps what a 64-bit count cannot hold: 1e10 seconds are 1e19 ns, above the maximum of about
  // 9.22e18. An ordinary 1.5 becomes 1500000000 ns.
  if (ns >= static_cast<long double>(std::chrono::nanoseconds::max().count())) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
}

std::string ran_past_message(std::optional<double> timeout_s) {
  return "ran past " + core::format_number(timeout_s.value_or(0)) + " seconds";
}

asio::awaitable<HostRunReport> run_on_leased_host(StepOnHostContext context, RunParams params, OpenHostSession open_session) {
  HostRunReport report;
  StopSignal run_stop = context.run_stop;
  auto leased = co_await context.pool->lease(run_stop);
  if (!leased) {
    report.end = RunNotLeased{std::move(leased).error()};
    co_return report;
  }
  // Optional so that the lease can be given up before the report is built; the reference below is
  // dead after that reset.
  std::optional<NodeHostLease> held(std::move(*leased));
  NodeHostLease& lease = *held;
  const HostTimeLimit grace = context.pool->stop_grace();
  StopSignal step_stop = run_stop.child();
  NodeHost* host = lease.host();
  std::shared_ptr<HostStepSession> session = open_session(host ? host->connection : HostConnection(), step_stop);
  std::optional<std::chrono::nanoseconds> limit = duration_from_secs_f64(context.timeout_s);
  std::optional<HostRunEnd> end;

  std::expected<core::JsonValue, std::string> value;
  if (!run_stop.raised()) value = run_params_to_value(params);
  if (run_stop.raised()) {
    end = RunStopped{};  // nothing is sent
  } else if (!value) {
    end = RunErrorAnswer{rpc_error_new(ErrorCode::internal, "the run request cannot be written: " + value.error())};
  } else if (!host) {
    end = RunErrorAnswer{rpc_error_new(ErrorCode::internal, "the lease holds no node host")};
  } else {
    // Attached before the request goes out, so that whatever the node sends while running finds
    // its session.
    RouteRegistration registration = attach_run(lease.route(), params.run_id, session);
    // Discarding is the default from here, so an exception leaves it set; only an answer from a
    // host that has not exited clears it.
    lease.discard = true;
    StopSignal request_cancel;
    TaskHandle<HostOutcome> request = issue_host_request(host->connection, "run", std::move(*value), request_cancel);
    // The reply is listed first, so an answer that is ready together with the stop or the limit
    // still counts.
    auto won = co_await race(RaceOrder::Fixed, await_host_reply(grace, host->process, request), wait_stopped(run_stop),
                             wait_time_limit(limit));
    if (won.index() == 0) {
      HostOutcome outcome = std::get<0>(std::move(won));
      if (outcome) {
        lease.discard = host->process.exited();
        end = RunAnswered{std::move(*outcome)};
      } else if (auto* error = std::get_if<RpcError>(&outcome.error())) {
        lease.discard = host->process.exited();
        end = RunErrorAnswer{std::move(*error)};
      } else if (std::holds_alternative<HostClosed>(outcome.error())) {
        std::optional<int> status = co_await stop_host(host->process, grace, false);
        end = RunHostEnded{status};
      } else {
        std::string text = std::get<HostFailed>(outcome.error()).text;
        (void)co_await kill_host(host->process);
        end = RunErrorAnswer{rpc_error_new(ErrorCode::internal, "the node host broke the protocol: " + text)};
      }
    } else {
      end = won.index() == 1 ? HostRunEnd(RunStopped{}) : HostRunEnd(RunTimedOut{});
      session->cancel();
      request_cancel.raise();  // "$/cancel" for the run, whose answer is still awaited
      // The end of the run is already settled; a late reply only decides what becomes of the host.
      auto again = co_await race(RaceOrder::Fixed, await_host_reply(grace, host->process, request), sleep_for(grace));
      if (again.index() == 0) {
        HostOutcome outcome = std::get<0>(std::move(again));
        if (outcome || std::holds_alternative<RpcError>(outcome.error()))
          lease.discard = host->process.exited();  // it stopped cleanly: its host may serve again
        else if (std::holds_alternative<HostClosed>(outcome.error()))
          (void)co_await stop_host(host->process, grace, false);
        else
          (void)co_await kill_host(host->process);
      } else {
        (void)co_await kill_host(host->process);
      }
    }
    registration.release();
  }

  bool answered = std::holds_alternative<RunAnswered>(*end);
  // Must come before session->cancel() below, which raises the step's stop itself and would turn
  // other unanswered ends into timeouts.
  if (!answered && step_stop.raised() && !run_stop.raised()) end = RunTimedOut{};
  session->close();
  session->cancel();
  held.reset();  // the host back, or stopped; the permit freed last
  report.end = std::move(*end);
  report.facts = session->reported_facts();
  report.marks = session->reported_marks();
  report.recorded_failure = session->recorded_failure();
  co_return report;
}

}  // namespace zu::runtime
