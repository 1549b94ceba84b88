#include "runtime/runner/drive/plan_time.hpp"

#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/async/runtime.hpp"

namespace zu::runtime {

namespace {

core::KnownResult known_result(StepOutcome outcome) {
  core::KnownResult r;
  r.outcome = outcome.finished()  ? core::ResultOutcome::Succeeded
              : outcome.failed() ? core::ResultOutcome::Failed
                                 : core::ResultOutcome::Other;
  r.message = std::move(outcome.text);
  r.outputs = std::move(outcome.outputs);
  r.facts = std::move(outcome.facts);
  return r;
}

}  // namespace

RuntimePlanTimeRunner::RuntimePlanTimeRunner(boost::asio::any_io_executor runtime,
                                             std::shared_ptr<const CallServices> services, StepPreparer prepare,
                                             StepRoads roads)
    : runtime_(std::move(runtime)), services_(std::move(services)), prepare_(std::move(prepare)),
      roads_(std::move(roads)) {}

core::Result<core::KnownResult> RuntimePlanTimeRunner::run_plan_time_step(const core::Instance& instance,
                                                                         const core::PlanningRequest&) {
  if (current_runtime())
    return std::unexpected(core::ErrorRecord{"a plan-time step cannot run on a worker of the engine's runtime",
                                             core::ErrorClass::Command});
  auto prepared = prepare_(instance);
  if (!prepared) return known_result(new_step_failure(std::move(prepared).error()));
  StopSignal stop;
  try {
    AttemptResult result =
        boost::asio::co_spawn(runtime_, execute_step(services_, std::move(*prepared), stop, roads_), boost::asio::use_future)
            .get();
    return known_result(std::move(result.outcome));
  } catch (const std::exception& e) {
    return std::unexpected(core::ErrorRecord{"the engine failed while running " + instance.id + ": " + e.what(),
                                             core::ErrorClass::Command});
  } catch (...) {
    return std::unexpected(
        core::ErrorRecord{"the engine failed while running " + instance.id, core::ErrorClass::Command});
  }
}

}  // namespace zu::runtime
