#pragma once
// The planning entry: expand, run the steps declared `at: plan` and expand again with their results
// until none is left to run; then the plan's ceiling, the instances the store already holds and the
// final problems.

#include <expected>
#include <optional>
#include <vector>

#include "core/error/error_record.hpp"
#include "core/expand/expand.hpp"
#include "core/expand/graph.hpp"
#include "core/loading/plan_loading.hpp"
#include "core/money/money.hpp"

namespace zu::core {

// What a plan is made from. `expansion.known_results` is set from `known_results` at every pass.
struct PlanningRequest {
  ExpansionInputs expansion;
  KnownResults known_results;         // grows by the results of the plan-time steps run
  std::optional<Usd> max_usd;         // --max-usd
  std::optional<Usd> project_ceiling;  // budget.max_usd of the project the plan is made in
};

// A request over a loaded plan: its workflow, bound inputs, home project, route tables and takes;
// `types` is normally a RegistryLookup over the plan's registry. The plan must outlive the request.
PlanningRequest planning_request(const LoadedPlan& plan, NodeTypeLookup& types);

// Runs one plan-time step as a run would, under the runner's own budget.
class PlanTimeRunner {
 public:
  virtual ~PlanTimeRunner() = default;
  virtual Result<KnownResult> run_plan_time_step(const Instance& instance, const PlanningRequest& request) = 0;
};

// Whether the content store holds a result for the instance's identity.
class ResultCache {
 public:
  virtual ~ResultCache() = default;
  virtual bool holds_result(const Instance& instance) = 0;
};

// `runner` may be null: a runnable plan-time step is then a problem of the plan.
Result<ExpandedGraph> plan_workflow(PlanningRequest& request, PlanTimeRunner* runner, ResultCache& cache);

}  // namespace zu::core
