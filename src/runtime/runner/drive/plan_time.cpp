/*
 * Runs one plan-time step to its end and sorts failures in two: the step's own become a known
 * result, as a success does, while engine faults become `Command` errors.
 */
#include "runtime/runner/drive/plan_time.hpp"

#include "runtime/async/runtime.hpp"
#include "runtime/runner/drive/run_state.hpp"

namespace zu::runtime {

RuntimePlanTimeRunner::RuntimePlanTimeRunner(boost::asio::any_io_executor runtime,
                                             std::shared_ptr<const CallServices> services, StepPreparer prepare,
                                             StepRoads roads)
    : runtime_(std::move(runtime)), services_(std::move(services)), prepare_(std::move(prepare)),
      roads_(std::move(roads)) {}

core::Result<core::KnownResult> RuntimePlanTimeRunner::run_plan_time_step(const core::Instance& instance,
                                                                         const core::PlanningRequest&) {
  // Comes before any preparation: the wait below would block a worker that the step may itself
  // need.
  if (current_runtime())
    return std::unexpected(core::ErrorRecord{"a plan-time step cannot run on a worker of the engine's runtime",
                                             core::ErrorClass::Command});
  auto prepared = prepare_(instance);
  if (!prepared) return known_result_of(new_step_failure(std::move(prepared).error()));
  StopSignal stop;
  // The qualification is needed: unqualified, the name would find this member function instead of
  // the free one.
  AttemptResult result = zu::runtime::run_plan_time_step(runtime_, services_, std::move(*prepared), stop, roads_);
  // Checked before `outcome` is used, so an engine fault is not passed off as the step's result.
  if (result.engine_fault)
    return std::unexpected(core::ErrorRecord{*result.engine_fault, core::ErrorClass::Command});
  return known_result_of(std::move(result.outcome));
}

}  // namespace zu::runtime
