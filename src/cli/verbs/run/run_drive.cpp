/*
 * Checks a planned graph against the engine and then drives it to its end. check_planned_run
 * yields the CheckedPlan that drive_planned_run needs, and that value refers to the caller's
 * graph, so the graph must stay in place between the two calls. drive_planned_run fills a services
 * record and a set of workflow callbacks that capture its locals by reference, hands both to
 * runtime::drive_run, and gives back either a DrivenRun or the error record.
 */
#include "cli/verbs/run/run_drive.hpp"

#include "cli/engine/engine_stand_in.hpp"
#include "cli/engine/engine_steps.hpp"
#include "cli/engine/host_pool_part.hpp"
#include "cli/engine/project_lookup.hpp"
#include "cli/engine/adapter_route_serving.hpp"
#include "cli/interrupt/interrupt.hpp"
#include "cli/verbs/run/run_stand_in.hpp"
#include "core/expand/expand.hpp"
#include "core/value/instance_id.hpp"
#include "core/expand/type_lookup.hpp"
#include "core/plan/plan_digest.hpp"
#include "core/plan/plan_document.hpp"
#include "core/util/path_eq.hpp"
#include "core/util/path_normalization.hpp"
#include "providers/keys/provider_keys.hpp"
#include "providers/keys/provider_table.hpp"
#include "runtime/folder/run_files.hpp"
#include "runtime/runner/drive/run_driver.hpp"

namespace zu::cli {
namespace {

// The engine's pool closes here so the run learns whether its hosts' cleanup was verified; closing the
// engine later finds nothing left to stop.
runtime::RunCloser pool_closer(const std::shared_ptr<EnginePart>& part) {
  // The lambda is itself a coroutine, so `part` lives in the closure and not in the coroutine's
  // frame: the stored closer must outlive the awaitable it returns.
  return [part]() -> boost::asio::awaitable<bool> {
    if (!part) co_return true;
    co_await part->close();
    // The verdict is read only after close() has finished. A part that is not a HostPoolPart has
    // no verdict to give and counts as closed.
    if (auto pool = std::dynamic_pointer_cast<HostPoolPart>(part)) co_return pool->cleanup_verified();
    co_return true;
  };
}

// The engine's side of the run's steps: the declared steps' preparation, the engine's roads, and the
// parts of the engine the run closes at its end (the pool, the providers, the stand-in answerer).
class EngineRunSteps final : public runtime::RunSteps {
 public:
  EngineRunSteps(const Engine& engine, const DeclaredSteps& steps, const core::LoadedPlan& loaded)
      : prepare_(engine_step_preparer(steps, loaded)), roads_(engine_step_roads(engine)) {
    closers_.push_back(pool_closer(engine->host_pool));
    // The closure takes the registry's pointer alone and does not hold the engine. An engine
    // without a registry reports a successful close.
    closers_.push_back([registry = engine_call_engine(engine)->registry]() -> boost::asio::awaitable<bool> {
      if (!registry) co_return true;
      co_return co_await registry->close();
    });
    if (auto held = engine_stand_in(engine); held && held->answerer()) {
      answerer_ = held->answerer();
      closers_.push_back([answerer = answerer_]() { return answerer->close(); });
    }
  }

  std::expected<std::shared_ptr<const runtime::InstanceContext>, std::string> prepare(
      const core::Instance& instance) override {
    return prepare_(instance);
  }
  runtime::StepRoads roads() const override { return roads_; }
  boost::asio::awaitable<bool> close() override { return runtime::close_each(closers_); }
  boost::asio::awaitable<void> stand_in_exited() override {
    return answerer_ ? answerer_->wait_exited() : runtime::RunSteps::stand_in_exited();
  }

 private:
  runtime::StepPreparer prepare_;
  runtime::StepRoads roads_;
  std::vector<runtime::RunCloser> closers_;
  std::shared_ptr<runtime::StandInAnswerer> answerer_;
};

// The process's own, armed through the front end's signal handling.
class VerbRunEnvironment final : public runtime::RunEnvironment {
 public:
  void arm() override { (void)arm_run(); }
};

// The run's end as the verb reads it.
DrivenRun driven_run(runtime::RunOutcome outcome) {
  DrivenRun run;
  run.facts.ok = outcome.ok;
  run.facts.incomplete = outcome.incomplete;
  run.facts.charged = outcome.charged_usd;
  for (auto& [id, reason] : outcome.failed) run.facts.failed.push_back(FailedStep{std::move(id), std::move(reason)});
  run.facts.stopped = std::move(outcome.stopped);
  // Kept beside the facts because the verb tests it first: an interrupted run returns 130 before
  // any outcome line or delivery.
  run.interrupted = outcome.interrupted;
  for (auto& [name, value] : outcome.outputs) run.outputs.emplace_back(name, std::move(value));
  return run;
}

// The providers a live engine holds no key for; none for an engine that makes no paid call.
runtime::MissingKeys missing_keys(const Engine& engine) {
  runtime::MissingKeys missing;
  // The null test guards the dereference below. An engine without a key set gives an empty result,
  // as one that is not live does.
  if (!engine->live || !engine->keys) return missing;
  const providers::KeyTable table = providers::build_key_table(*engine->keys);
  // One slot number indexes both the key table and kProviderTable, so the two must keep the same
  // slot order.
  for (providers::KeySlot slot = 0; slot < providers::kKeySlotCount; ++slot)
    if (!providers::key_source(table, slot))
      missing.emplace(providers::kProviderTable[slot].provider, providers::key_variable_name(slot));
  return missing;
}

}  // namespace

std::expected<runtime::CheckedPlan, std::string> check_planned_run(const core::ExpandedGraph& plan,
                                                                   const Engine& engine) {
  auto checked = runtime::check_run_preconditions(plan, engine->live, engine->providers->own_plan_providers(),
                                                  missing_keys(engine), VerbRunEnvironment{});
  // Only the message survives, since the verb prints it after "refused: " and has no use for the
  // rest of the record.
  if (!checked) return std::unexpected(std::move(checked).error().message);
  return *checked;
}

DriveResult drive_planned_run(const Engine& engine, core::LoadedPlan& loaded, core::NodeHostOps& host,
                              std::optional<core::ExpandedGraph>& held, const runtime::CheckedPlan& checked,
                              core::KnownResults plan_results, const runtime::RunRequest& request,
                              std::shared_ptr<runtime::RunPresentation> presentation) {
  // Refers to the graph stored inside `held`, not to a copy. It may be read until take_plan moves
  // that graph out; after that the reference must not be used.
  const core::ExpandedGraph& plan = checked.graph();
  runtime::RunDriverServices services;
  services.runtime = engine->runtime;
  services.calls = engine_call_engine(engine);
  services.plan_billed = engine->providers->own_plan_providers();
  DeclaredSteps steps(loaded, host);
  services.steps = std::make_shared<EngineRunSteps>(engine, steps, loaded);
  services.presentation = std::move(presentation);
  services.environment = std::make_shared<VerbRunEnvironment>();

  core::RegistryLookup types(loaded.registry, host);
  AdapterRouteServing serving;
  runtime::RunWorkflow workflow;
  workflow.id = loaded.workflow->document->id;
  workflow.results = std::move(plan_results);
  // Can be called repeatedly: the inputs are built afresh from pointers into `loaded` and to the
  // locals `types` and `serving`, and only the known results come from the caller.
  workflow.expand = [&](const core::KnownResults& results) {
    core::ExpansionInputs inputs;
    inputs.workflow = loaded.workflow.get();
    inputs.inputs = &loaded.inputs.values.as_object();
    inputs.project = &loaded.home_project;
    inputs.types = &types;
    inputs.routes = &loaded.route_tables;
    inputs.serving = &serving;
    inputs.takes = &loaded.takes;
    inputs.known_results = &results;
    return core::expand_workflow(inputs);
  };
  const std::string takes_file = takes_file_display_name(loaded);
  // Reads `plan`, so it has to be called before take_plan empties `held`.
  workflow.write_plan = [&](const std::string& digest, const runtime::PlanSink& sink) {
    core::RunPlanMembers members;
    members.plan_digest = digest;
    members.inputs = &loaded.inputs.values.as_object();
    members.view_origins = loaded.search_project.view_origins;
    members.takes_file = takes_file;
    members.stand_in = request.stand_in;
    core::write_run_plan_to(plan, *loaded.workflow, members, sink);
  };
  // The limit is keyed by the declared step and not by the instance: two instances of a step `a`
  // with concurrency 3 both give {"a", 3}. A step without the setting gives nullopt.
  workflow.concurrency = [&](const core::Instance& instance) -> std::optional<std::pair<std::string, std::uint32_t>> {
    const DeclaredStepSettings* settings = steps.find(instance.step);
    if (!settings || !settings->concurrency) return std::nullopt;
    return std::pair<std::string, std::uint32_t>{instance.step, *settings->concurrency};
  };
  // The step is first read out of the id's own text; while the graph is still held, the step
  // recorded for a planned instance replaces it. Once take_plan has run, only the parsed path is
  // left, and an id that does not parse looks up the empty step name.
  workflow.step_budgets = [&](std::string_view id) {
    std::optional<core::InstanceId> parsed = core::parse_instance_id(id);
    std::string step = parsed ? parsed->declared_path() : std::string();
    if (held)
      if (auto planned = held->instances.find(std::string(id)); planned != held->instances.end())
        step = planned->second.step;
    return steps.budgets(step);
  };
  // Moving from an optional leaves it engaged with a moved-from graph. The reset makes `held`
  // truly empty, so step_budgets stops searching it and a second call returns nullopt.
  workflow.take_plan = [&] {
    std::optional<core::ExpandedGraph> plan = std::move(held);
    held.reset();
    return plan;
  };

  // Computed before drive_run starts, because `plan` is certain to be in place only until the run
  // calls take_plan.
  std::optional<std::string> digest =
      core::plan_digest(plan, *loaded.workflow, loaded.inputs.values.as_object(), loaded.takes);
  runtime::RunStartResult result = runtime::drive_run(services, checked, std::move(digest), workflow, request);
  if (auto* error = std::get_if<core::ErrorRecord>(&result)) return std::move(*error);
  return driven_run(std::get<runtime::RunOutcome>(std::move(result)));
}

}  // namespace zu::cli
