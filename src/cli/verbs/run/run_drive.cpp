#include "cli/verbs/run/run_drive.hpp"

#include <cstdlib>

#include "cli/engine/host_pool_part.hpp"
#include "cli/engine/project_lookup.hpp"
#include "cli/interrupt/interrupt.hpp"
#include "cli/print/print.hpp"
#include "cli/verbs/run/run_stand_in.hpp"
#include "core/expand/expand.hpp"
#include "core/expand/type_lookup.hpp"
#include "core/plan/plan_digest.hpp"
#include "core/plan/plan_document.hpp"
#include "core/util/environment.hpp"
#include "core/util/path_eq.hpp"
#include "core/util/path_normalization.hpp"
#include "providers/chat/chat_answers.hpp"
#include "providers/registry/capabilities.hpp"
#include "providers/stand_in/stand_in_output.hpp"
#include "runtime/executor/agent_reply.hpp"
#include "runtime/executor/line_sink.hpp"
#include "runtime/executor/serving/host_session.hpp"
#include "runtime/executor/staged_file.hpp"
#include "runtime/executor/steps/capability_caller.hpp"
#include "runtime/executor/steps/hosted_step.hpp"
#include "runtime/executor/tool_programs.hpp"
#include "runtime/folder/run_files.hpp"
#include "runtime/folder/run_folder.hpp"
#include "runtime/runner/drive/local_control.hpp"
#include "runtime/runner/drive/run_driver.hpp"
#include "runtime/stand_in/call_stand_in.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<RunStandIn> engine_stand_in(const Engine& engine) {
  return std::dynamic_pointer_cast<RunStandIn>(engine->stand_in);
}

bool is_workflow_reference(const std::string& uses) {
  return uses.ends_with(".yaml") || uses.ends_with(".yml");
}

void add_steps(const core::StepMap& steps, const std::string& prefix, core::LoadedPlan& loaded, core::NodeHostOps& host,
               std::unordered_map<std::string, DeclaredStepSettings>& into, int depth) {
  for (const auto& [name, step] : steps) {
    const std::string path = prefix + name;
    into.insert_or_assign(path, DeclaredStepSettings{step->timeout, step->budget, step->concurrency});
    if (step->steps) add_steps(*step->steps, path + ".", loaded, host, into, depth);
    // An imported workflow's steps sit below the importing step; expansion already resolved it, so the
    // registry answers from what it holds.
    if (step->uses && is_workflow_reference(*step->uses) && depth < static_cast<int>(core::kChainLimit)) {
      auto resolved = loaded.registry.resolve_uses(*step->uses, host);
      if (auto* imported = std::get_if<std::shared_ptr<const core::LoadedWorkflow>>(&resolved);
          imported && *imported && (*imported)->document && (*imported)->document->steps)
        add_steps(*(*imported)->document->steps, path + ".", loaded, host, into, depth + 1);
    }
  }
}

// The declared step of an instance id: the id before "#" with its repeat keys ("['ada']") left out.
std::string declared_step_of(std::string_view id) {
  id = id.substr(0, id.find('#'));
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id[i] != '[') {
      out.push_back(id[i]);
      continue;
    }
    char quote = 0;
    for (++i; i < id.size(); ++i) {
      if (quote) {
        if (id[i] == '\\') ++i;
        else if (id[i] == quote) quote = 0;
      } else if (id[i] == '\'' || id[i] == '"') {
        quote = id[i];
      } else if (id[i] == ']') {
        break;
      }
    }
  }
  return out;
}

// The engine's pool closes here so the run learns whether its hosts' cleanup was verified; closing the
// engine later finds nothing left to stop.
runtime::RunCloser pool_closer(const std::shared_ptr<EnginePart>& part) {
  return [part]() -> boost::asio::awaitable<bool> {
    if (!part) co_return true;
    co_await part->close();
    if (auto pool = std::dynamic_pointer_cast<HostPoolPart>(part)) co_return pool->cleanup_verified();
    co_return true;
  };
}

std::shared_ptr<runtime::StepHostRunner> pool_host_runner(const Engine& engine) {
  auto pool = std::dynamic_pointer_cast<HostPoolPart>(engine->host_pool);
  if (!pool) return nullptr;
  auto warnings = runtime::stderr_line_sink();
  return std::make_shared<runtime::PoolHostRunner>(
      pool->pool(), runtime::host_session_factory(runtime::dispatching_capability_caller(), warnings), warnings);
}

class EngineRunDriver final : public RunDriver {
 public:
  std::optional<std::string> refusal(const core::ExpandedGraph& plan, const Engine& engine) const override {
    auto checked = runtime::check_run_preconditions(plan, engine->live, engine->providers->own_plan_providers(), nullptr);
    if (checked) return std::nullopt;
    return checked.error().message;
  }

  DriveResult drive(const Engine& engine, core::LoadedPlan& loaded, core::NodeHostOps& host,
                    const core::ExpandedGraph& plan, const RunRequest& request, RunVerbContext& context) const override {
    const bool stand_in = engine->stand_in != nullptr;
    runtime::RunDriverServices services;
    services.runtime = engine->runtime;
    services.calls = engine_call_engine(engine);
    services.project_root = engine->roots.front();
    services.folders.assign(engine->roots.begin() + 1, engine->roots.end());
    services.plan_billed = engine->providers->own_plan_providers();

    DeclaredSteps steps(loaded, host);
    services.prepare = [&](const core::Instance& instance)
        -> std::expected<std::shared_ptr<const runtime::InstanceContext>, std::string> {
      auto prepared = runtime::prepare_step(instance, run_step_tables(instance, steps, loaded));
      if (!prepared) return std::unexpected(std::move(prepared).error());
      return std::make_shared<const runtime::InstanceContext>(std::move(*prepared));
    };
    services.roads.host = pool_host_runner(engine);
    services.roads.capability = runtime::dispatching_capability_caller();

    services.closers.push_back(pool_closer(engine->host_pool));
    services.closers.push_back([registry = services.calls->registry]() -> boost::asio::awaitable<bool> {
      if (!registry) co_return true;
      co_return co_await registry->close();
    });
    if (auto held = engine_stand_in(engine); held && held->answerer()) {
      services.closers.push_back([answerer = held->answerer()]() { return answerer->close(); });
      services.stand_in_exited = [answerer = held->answerer()]() { return answerer->wait_exited(); };
    }
    services.control = runtime::local_run_control();
    services.arm = [] { (void)arm_run(); };
    services.cancel_source = std::getenv("VELTO_ZU_CANCEL_SOURCE");

    const RunArgs& args = *context.args;
    services.viewer.show = !args.no_view;
    services.viewer.standalone = args.standalone;
    // Without a running service of the project the run gets a viewer of its own.
    services.viewer.service_known =
        services.viewer.show && !args.standalone && context.viewer_hooks &&
        context.viewer_hooks->service_known(loaded.search_project);
    services.viewer.register_with_service = [&] {
      report_service_view(context.viewer_hooks->register_run_with_service(loaded.search_project, context.folder),
                          args.open);
    };
    services.viewer.start_own_viewer = [&]() -> bool {
      auto task = context.viewer_hooks->run_view_task(*context.runtime, context.folder, args.open);
      if (!task) return false;
      context.viewer = std::move(*task);
      return true;
    };
    services.viewer.print_error = [](std::string_view text) { print_error(text); };

    core::RegistryLookup types(loaded.registry, host);
    runtime::RunWorkflow workflow;
    workflow.id = loaded.workflow->document->id;
    workflow.expand = [&](const core::KnownResults& results) {
      core::ExpansionInputs inputs;
      inputs.workflow = loaded.workflow.get();
      inputs.inputs = &loaded.inputs.values.as_object();
      inputs.project = &loaded.home_project;
      inputs.types = &types;
      inputs.routes = &loaded.route_tables;
      inputs.takes = &loaded.takes;
      inputs.known_results = &results;
      return core::expand_workflow(inputs);
    };
    const std::string takes_file = takes_file_display_name(loaded);
    workflow.plan_document = [&](const std::string& digest) {
      core::RunPlanMembers members;
      members.plan_digest = digest;
      members.inputs = &loaded.inputs.values.as_object();
      members.view_origins = loaded.search_project.view_origins;
      members.takes_file = takes_file;
      members.stand_in = stand_in;
      return core::run_plan_json(plan, *loaded.workflow, members);
    };
    workflow.concurrency = [&](const core::Instance& instance) -> std::optional<std::pair<std::string, std::uint32_t>> {
      const DeclaredStepSettings* settings = steps.find(instance.step);
      if (!settings || !settings->concurrency) return std::nullopt;
      return std::pair<std::string, std::uint32_t>{instance.step, *settings->concurrency};
    };
    workflow.step_budgets = [&](std::string_view id) {
      std::vector<runtime::StepBudget> budgets;
      auto planned = plan.instances.find(std::string(id));
      std::string step = planned != plan.instances.end() ? planned->second.step : declared_step_of(id);
      if (const DeclaredStepSettings* settings = steps.find(step); settings && settings->budget)
        budgets.push_back(runtime::StepBudget{step, *settings->budget});
      return budgets;
    };

    runtime::RunRequest run;
    run.approved = request.yes_up_to;
    run.folder = request.folder;
    run.display = request.folder_display;
    std::error_code failure;
    // A --run folder that already holds a plan is resumed; the named and dated forms say it themselves.
    run.resume = request.resume || fs::exists(fs::symlink_status(runtime::plan_path(request.folder), failure));
    run.name = request.name;
    run.repeat = request.repeat;
    run.stand_in = stand_in;
    // Every folder, the runs folder's too: the takes verbs find a run's project through it, and a run
    // stays listed after the project's runs folder moves.
    run.index_root = loaded.search_project.root;
    run.store_root = *engine->store_root;

    std::optional<std::string> digest =
        core::plan_digest(plan, *loaded.workflow, loaded.inputs.values.as_object(), loaded.takes);
    runtime::RunStartResult result = runtime::drive_run(services, plan, std::move(digest), workflow, run);
    if (auto* refused = std::get_if<runtime::RunRefused>(&result)) return DriveRefusal{std::move(refused->reason)};
    if (auto* error = std::get_if<core::ErrorRecord>(&result)) return std::move(*error);
    return driven_run(std::get<runtime::RunOutcome>(std::move(result)));
  }
};

}  // namespace

std::shared_ptr<const runtime::CallEngine> engine_call_engine(const Engine& engine) {
  auto calls = std::make_shared<runtime::CallEngine>();
  calls->store = std::make_shared<const runtime::Store>(*engine->store_root);
  calls->live = engine->live;
  std::shared_ptr<const providers::ProviderRegistry> registry = engine->providers;
  if (auto held = engine_stand_in(engine)) {
    if (held->registry()) registry = held->registry();
    if (held->answerer()) calls->stand_in = runtime::call_stand_in(held->answerer());
    calls->hooks.check_request = &providers::check_stand_in_request;
  } else {
    calls->hooks.check_request = &providers::check_capability_request;
  }
  calls->registry = registry;
  calls->hooks.stand_in_output = [registry](const runtime::CallInput& call, std::vector<runtime::StandInFile> files,
                                            core::JsonValue data) {
    return providers::stand_in_output(*registry, call, std::move(files), std::move(data));
  };
  calls->hooks.usage_cost = &providers::usage_cost;
  calls->hooks.store_file_with_facts = [warnings = runtime::stderr_line_sink()](const runtime::Store& store,
                                                                               const core::FileRef& file) {
    return runtime::store_file_with_facts(store, file, nullptr, *warnings);
  };
  calls->hooks.parse_agent_reply = &runtime::parse_agent_reply;
  return calls;
}

DeclaredSteps::DeclaredSteps(core::LoadedPlan& loaded, core::NodeHostOps& host) {
  if (loaded.workflow && loaded.workflow->document && loaded.workflow->document->steps)
    add_steps(*loaded.workflow->document->steps, "", loaded, host, settings_, 0);
}

const DeclaredStepSettings* DeclaredSteps::find(const std::string& step) const {
  auto found = settings_.find(step);
  return found == settings_.end() ? nullptr : &found->second;
}

runtime::RunStepTables run_step_tables(const core::Instance& instance, const DeclaredSteps& steps,
                                       const core::LoadedPlan& loaded) {
  runtime::RunStepTables tables;
  if (const DeclaredStepSettings* settings = steps.find(instance.step)) {
    tables.timeout_s = settings->timeout_s;
    if (settings->budget) tables.budget = runtime::StepBudget{instance.step, *settings->budget};
  }
  if (instance.node_type && instance.node_type->spec) {
    const core::NodeSpec& spec = *instance.node_type->spec;
    for (const std::string& resource : spec.resources)
      tables.resources.insert({resource, loaded.home_project.root / resource});
    core::ProcessEnvironment environment;
    for (const std::string& requirement : spec.tools) {
      std::string name = runtime::tool_requirement_name(requirement);
      tables.tools.insert({name, runtime::find_tool_program(name, environment)});
    }
    // A step's own limit holds for every capability it calls.
    if (const DeclaredStepSettings* settings = steps.find(instance.step); settings && settings->concurrency)
      for (const auto& [capability, bound] : instance.routes) tables.concurrency.insert({capability, settings->concurrency});
  }
  auto taken = loaded.takes.find(instance.path);
  const std::uint32_t last = instance.take.empty() ? 1 : instance.take.back();
  if (taken != loaded.takes.end() && taken->second.take == last) {
    tables.take_anchor = taken->second.result;
    tables.picked_digest = taken->second.result;
  }
  return tables;
}

DrivenRun driven_run(runtime::RunOutcome outcome) {
  DrivenRun run;
  run.facts.ok = outcome.ok;
  run.facts.incomplete = outcome.incomplete;
  run.facts.charged = outcome.charged_usd;
  for (auto& [id, reason] : outcome.failed) run.facts.failed.push_back(FailedStep{std::move(id), std::move(reason)});
  run.facts.stopped = std::move(outcome.stopped);
  run.interrupted = outcome.interrupted;
  for (auto& [name, value] : outcome.outputs) run.outputs.emplace_back(name, std::move(value));
  return run;
}

const RunDriver& run_driver() {
  static const EngineRunDriver driver;
  return driver;
}

}  // namespace zu::cli
