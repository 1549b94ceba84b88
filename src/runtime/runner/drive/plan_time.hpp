#pragma once
// The runner planning asks for a step declared `at: plan`: its values made ready, then the step run
// on the engine runtime outside any run (no folder, no event log, a stop signal of its own), the
// calling thread blocked until it ended. A cancel of a run never reaches it.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/expand/planning.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/executor/step_dispatch.hpp"
#include "runtime/runner/drive/run_driver.hpp"

namespace zu::runtime {

class RuntimePlanTimeRunner final : public core::PlanTimeRunner {
 public:
  // `services` are planning's own (an admission without an event log); `prepare` readies an instance.
  RuntimePlanTimeRunner(boost::asio::any_io_executor runtime, std::shared_ptr<const CallServices> services,
                        StepPreparer prepare, StepRoads roads);

  // A value that cannot be made ready is the step's failure, and nothing runs. Never call it from a
  // worker of the runtime.
  core::Result<core::KnownResult> run_plan_time_step(const core::Instance& instance,
                                                     const core::PlanningRequest& request) override;

 private:
  boost::asio::any_io_executor runtime_;
  std::shared_ptr<const CallServices> services_;
  StepPreparer prepare_;
  StepRoads roads_;
};

}  // namespace zu::runtime
