#pragma once
// Running one project-node step on a leased node host: hand the values over, lease a host, register
// the step's session on the host's route, send "run" and wait for its answer against the run's stop
// and the step's time limit, decide whether the host may be leased again, and turn the end of the run
// into the step's result. Every problem becomes a failure of the step.
//
// Step execution supplies what this needs of it through `HostStepServices` (its hand-over, its
// session, its acceptance and its failure builders) and owns the step result type.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/record/read_error.hpp"
#include "runtime/async/stop_signal.hpp"
#include "runtime/host/exit_status.hpp"
#include "runtime/host/message_handler.hpp"
#include "runtime/host/node_host_pool.hpp"
#include "runtime/protocol/error_code.hpp"
#include "runtime/protocol/mark.hpp"
#include "runtime/protocol/run_request.hpp"
#include "runtime/protocol/run_result.hpp"

namespace zu::runtime {

// The step's session while "run" is open: it serves the node's requests and notifications and keeps
// what the node reports, each under a lock of its own.
class HostStepSession : public HostMessageHandler {
 public:
  virtual void cancel() = 0;  // raises the step's stop signal
  virtual void close() = 0;   // no more progress lines
  virtual core::JsonObject reported_facts() = 0;
  virtual std::vector<Mark> reported_marks() = 0;
  virtual std::optional<std::string> recorded_failure() = 0;
};

// A failure of the step with the classification the executor consumes.
struct StepFailureInfo {
  std::string message;
  core::JsonObject facts;
  std::optional<ErrorCode> error_kind;
  bool node_error = false;
  std::optional<std::string> engine_detail;
};

// Why acceptance refused an answer; `engine_fault` marks a fault of the engine, not of the node.
struct AcceptRefusal {
  std::string message;
  core::JsonObject facts;
  bool engine_fault = false;
};

template <class Result>
class HostStepServices {
 public:
  virtual ~HostStepServices() = default;
  // The params of "run", the files handed over entered in the step's staged table; or the message.
  virtual std::expected<RunParams, std::string> hand_values_to_node() = 0;
  virtual std::shared_ptr<HostStepSession> open_session(const HostConnection& connection, StopSignal step_stop) = 0;
  // The answer read as RunResult, judged and completed (verdict, outputs, result record).
  virtual std::expected<Result, AcceptRefusal> accept(RunResult result, core::JsonObject facts,
                                                      std::vector<Mark> marks) = 0;
  // The shape problem of an answer that is not a RunResult ("the result is not an object", ...).
  virtual std::string result_shape_problem(const core::JsonValue& answer, const core::ReadError& error) = 0;
  // Facts admitted one by one as step execution admits reported facts.
  virtual Result failure(StepFailureInfo failure) = 0;
  // The failure an error answer makes, its data's facts after the reported ones.
  virtual Result failure_from_error(RpcError error, core::JsonObject facts, const StopSignal& run_stop) = 0;
};

// What a step's run on a host is given besides its params.
struct StepOnHostContext {
  StopSignal run_stop;
  std::optional<double> timeout_s;
  std::shared_ptr<NodeHostPool> pool;
};

// How the run ended, with what the session collected.
struct RunNotLeased {
  std::string message;
};
struct RunAnswered {
  core::JsonValue result;
};
struct RunErrorAnswer {
  RpcError error;
};
struct RunHostEnded {
  std::optional<int> status;
};
struct RunStopped {};
struct RunTimedOut {};
using HostRunEnd = std::variant<RunNotLeased, RunAnswered, RunErrorAnswer, RunHostEnded, RunStopped, RunTimedOut>;

struct HostRunReport {
  HostRunEnd end;
  core::JsonObject facts;
  std::vector<Mark> marks;
  std::optional<std::string> recorded_failure;
};

using OpenHostSession = std::function<std::shared_ptr<HostStepSession>(const HostConnection&, StopSignal)>;

// The time limit of a step: none when absent, negative, not a number, or 2^64 seconds or more.
std::optional<std::chrono::nanoseconds> duration_from_secs_f64(std::optional<double> seconds);
// "ran past <N> seconds", N as a JSON number.
std::string ran_past_message(std::optional<double> timeout_s);

// Lease, session, "run", the wait, the host's fate, and the copies of what the session kept.
boost::asio::awaitable<HostRunReport> run_on_leased_host(StepOnHostContext context, RunParams params,
                                                         OpenHostSession open_session);

template <class Result>
Result step_result(HostStepServices<Result>& services, HostRunReport report, const StepOnHostContext& context) {
  auto fail = [&](std::string message, core::JsonObject facts, std::optional<ErrorCode> kind = std::nullopt,
                  bool node_error = false, std::optional<std::string> detail = std::nullopt) {
    return services.failure(StepFailureInfo{std::move(message), std::move(facts), kind, node_error, std::move(detail)});
  };
  return std::visit(
      [&](auto&& end) -> Result {
        using E = std::decay_t<decltype(end)>;
        if constexpr (std::is_same_v<E, RunNotLeased>) {
          return fail(std::move(end.message), {});
        } else if constexpr (std::is_same_v<E, RunAnswered>) {
          if (report.recorded_failure)
            return fail(*report.recorded_failure, std::move(report.facts), ErrorCode::internal, false,
                        *report.recorded_failure);
          core::JsonValue copy = end.result;
          auto read = read_run_result(std::move(copy));
          if (!read)
            return fail("the node host answered run with something ZU cannot read: " +
                            services.result_shape_problem(end.result, read.error()),
                        std::move(report.facts), ErrorCode::invalid_params);
          auto accepted = services.accept(std::move(*read), std::move(report.facts), std::move(report.marks));
          if (accepted) return std::move(*accepted);
          AcceptRefusal& refusal = accepted.error();
          if (refusal.engine_fault)
            return fail(refusal.message, std::move(refusal.facts), ErrorCode::internal, false, refusal.message);
          return fail(std::move(refusal.message), std::move(refusal.facts), ErrorCode::invalid_params);
        } else if constexpr (std::is_same_v<E, RunErrorAnswer>) {
          return services.failure_from_error(std::move(end.error), std::move(report.facts), context.run_stop);
        } else if constexpr (std::is_same_v<E, RunHostEnded>) {
          return fail("the node host " + describe_exit_status(end.status), std::move(report.facts), ErrorCode::node_error, true);
        } else if constexpr (std::is_same_v<E, RunTimedOut>) {
          return fail(ran_past_message(context.timeout_s), std::move(report.facts));
        } else {
          return fail("the run was stopped", std::move(report.facts));
        }
      },
      std::move(report.end));
}

template <class Result>
boost::asio::awaitable<Result> run_step_on_host(HostStepServices<Result>& services, StepOnHostContext context) {
  auto params = services.hand_values_to_node();
  if (!params) co_return services.failure(StepFailureInfo{std::move(params).error(), {}});
  OpenHostSession open = [&services](const HostConnection& connection, StopSignal step_stop) {
    return services.open_session(connection, std::move(step_stop));
  };
  StepOnHostContext for_run = context;
  HostRunReport report = co_await run_on_leased_host(std::move(for_run), std::move(*params), std::move(open));
  co_return step_result(services, std::move(report), context);
}

}  // namespace zu::runtime
