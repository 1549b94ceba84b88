/*
 * Plans a workflow by expanding it again and again until no plan-time step can run. Each pass
 * picks the steps that are planned, free of paid calls and without pending inputs, runs them and
 * stores their results in the request, where the next expansion reads them. After the last pass
 * the problems are gathered, the ceiling is chosen and the instances the cache can serve are
 * marked. The request is therefore changed by planning and keeps the results it gained.
 */
#include "core/expand/planning.hpp"

#include <string_view>
#include <unordered_set>

namespace zu::core {

namespace {

// An instance without a known node type does not qualify, since it cannot be shown to make no paid
// call.
bool free_at_plan(const Instance& instance) {
  return instance.at_plan && instance.node_type && !makes_paid_calls(*instance.node_type);
}

bool with_pending(const Instance& instance) {
  for (const auto& [name, value] : instance.with) {
    if (value_has_pending(value)) return true;
  }
  return false;
}

// The declared steps the expansion found a problem at: a step whose own values failed must not run.
std::unordered_set<std::string_view> steps_with_problems(const ExpandedGraph& graph) {
  // The views point into the graph's own instances, so the set must not outlive the graph or be
  // kept across an expansion.
  std::unordered_set<std::string_view> steps;
  for (const auto& [id, instance] : graph.instances) {
    if (!instance.at_plan) continue;
    for (const Problem& problem : graph.expansion_problems) {
      const std::string_view where = problem.where;
      // The character after the prefix must be a dot: a problem at `a.b.with` belongs to step
      // `a.b`, one at `a.bc` does not.
      if (where.starts_with(instance.step) &&
          (where.size() == instance.step.size() || where[instance.step.size()] == '.')) {
        steps.insert(instance.step);
        break;
      }
    }
  }
  return steps;
}

// The `at: plan` instances that can run now, in instance order.
std::vector<Instance> select_runnable_plan_steps(const ExpandedGraph& graph, const KnownResults& known,
                                                 const std::unordered_set<std::string_view>& refused) {
  std::vector<Instance> runnable;
  for (const auto& [id, instance] : graph.instances) {
    if (instance.state != InstanceState::Planned || !free_at_plan(instance) || with_pending(instance)) continue;
    // Leaving out instances with a result is what lets the loop in plan_workflow come to an end.
    if (known.contains(id) || refused.contains(instance.step)) continue;
    runnable.push_back(instance);
  }
  return runnable;
}

// The problem of every `at: plan` instance left planned without a result: what it reads only a run makes.
void check_plan_step_reads(std::vector<Problem>& problems, const InstanceMap& instances, const KnownResults& known,
                           const std::unordered_set<std::string_view>& refused) {
  for (const auto& [id, instance] : instances) {
    // This runs when nothing runnable is left, so an instance that gets this far still has a
    // pending input. Refused steps are skipped, as they already have a problem.
    if (instance.state != InstanceState::Planned || !free_at_plan(instance) || known.contains(id)) continue;
    if (refused.contains(instance.step)) continue;
    problems.push_back(Problem{instance.step, "an at: plan step reads something only a run produces"});
  }
}

}  // namespace

// The request holds plain pointers into `plan` and to `types`, so both must outlive it.
PlanningRequest planning_request(const LoadedPlan& plan, NodeTypeLookup& types) {
  PlanningRequest request;
  request.expansion.workflow = plan.workflow.get();
  request.expansion.inputs = &plan.inputs.values.as_object();
  request.expansion.project = &plan.home_project;
  request.expansion.types = &types;
  request.expansion.routes = &plan.route_tables;
  request.expansion.takes = &plan.takes;
  request.max_usd = plan.max_usd;
  // The budget is the project's where the plan is made; the home project only lends its node sources.
  request.project_ceiling = plan.search_project.budget;
  return request;
}

Result<ExpandedGraph> plan_workflow(PlanningRequest& request, PlanTimeRunner* runner, ResultCache& cache) {
  std::vector<Problem> runner_problems;
  ExpandedGraph graph;
  while (true) {
    // Set again on each pass so that it points at this request's own results, even if the request
    // was copied or moved.
    request.expansion.known_results = &request.known_results;
    ZU_TRY(expanded, expand_workflow(request.expansion));
    graph = std::move(expanded);
    std::vector<Instance> runnable =
        select_runnable_plan_steps(graph, request.known_results, steps_with_problems(graph));
    if (runnable.empty()) break;
    // Without a runner each runnable step becomes a problem, and the loop stops because another
    // pass would find the same steps.
    if (!runner) {
      for (const Instance& instance : runnable) {
        runner_problems.push_back(
            Problem{instance.step, "running an at: plan step is not available until the runner lands"});
      }
      break;
    }
    for (const Instance& instance : runnable) {
      ZU_TRY(result, runner->run_plan_time_step(instance, request));
      // A failed result is stored like any other, so the step is not tried again; it becomes a
      // problem further down.
      request.known_results.insert_or_assign(instance.id, std::move(result));
    }
  }

  std::vector<Problem> problems = graph.expansion_problems;
  problems.insert(problems.end(), runner_problems.begin(), runner_problems.end());
  for (const auto& [id, instance] : graph.instances) {
    if (!instance.at_plan) continue;
    auto it = request.known_results.find(id);
    if (it == request.known_results.end() || !it->second.failed()) continue;
    problems.push_back(Problem{instance.step, "failed while planning: " + it->second.message.value_or("")});
  }
  // Without a runner this check is left out, since steps that could have run would also be
  // reported as reading something only a run makes.
  if (runner) check_plan_step_reads(problems, graph.instances, request.known_results, steps_with_problems(graph));

  const WorkflowDocument& document = *request.expansion.workflow->document;
  // The first limit that is set wins: the request's own, then the workflow's budget, then the
  // project's. A higher request limit therefore overrides a lower budget.
  if (request.max_usd) {
    graph.ceiling = request.max_usd;
  } else if (document.budget) {
    graph.ceiling = document.budget;
  } else {
    graph.ceiling = request.project_ceiling;
  }

  for (const auto& [id, instance] : graph.instances) {
    const bool may_run = instance.state == InstanceState::Planned || instance.state == InstanceState::Maybe;
    // The cache is asked only about instances that may still run and have an identity.
    if (may_run && instance.identity && cache.holds_result(instance)) graph.cached.insert(id);
  }
  // Several instances of one declared step can raise the same problem, so repeats are removed at
  // the end.
  graph.problems = dedup_problems(problems);
  return graph;
}

}  // namespace zu::core
