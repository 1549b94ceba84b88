#pragma once
// The engine's side of step execution, one for the run and for the steps planning runs: the call
// layer's view of the engine, the roads a step takes out of it, and an instance made ready with the
// settings of its declared step.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/engine/engine.hpp"
#include "core/expand/graph.hpp"
#include "core/loading/plan_loading.hpp"
#include "core/money/money.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/executor/instance_context.hpp"
#include "runtime/executor/step_dispatch.hpp"
#include "runtime/runner/drive/run_driver.hpp"

namespace zu::cli {

// The call layer's side of the engine: its store, the registry answers are checked through (the
// stand-in's own for a stand-in run), the stand-in and the provider operations the call layer is lent.
std::shared_ptr<const runtime::CallEngine> engine_call_engine(const Engine& engine);

// What a step's settings add to its plan entry: its time limit, its budget and its concurrency.
struct DeclaredStepSettings {
  std::optional<double> timeout_s;
  std::optional<core::Usd> budget;
  std::optional<std::uint32_t> concurrency;
};
// The settings of each declared step path (a group's steps below it as "group.step"; an imported
// workflow's below the importing step), resolved once per run.
class DeclaredSteps {
 public:
  DeclaredSteps(core::LoadedPlan& loaded, core::NodeHostOps& host);
  const DeclaredStepSettings* find(const std::string& step) const;
  // The budgets a declared step's paid calls draw on: its own, then each enclosing group's, inward
  // out, each under its step's path, so every instance inside a group counts against the group's.
  std::vector<runtime::StepBudget> budgets(std::string_view step) const;

 private:
  std::unordered_map<std::string, DeclaredStepSettings> settings_;
};

// An instance made ready with its step's tables; `steps` and `loaded` must outlive the preparer.
runtime::StepPreparer engine_step_preparer(const DeclaredSteps& steps, const core::LoadedPlan& loaded);

// A step's roads out of the engine: its node-host pool, the call layer's dispatch, and messages with
// the engine's folders made relative to the project.
runtime::StepRoads engine_step_roads(const Engine& engine);

}  // namespace zu::cli
