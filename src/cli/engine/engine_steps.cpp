#include "cli/engine/engine_steps.hpp"

#include <boost/asio/co_spawn.hpp>

#include "cli/engine/engine_stand_in.hpp"
#include "cli/engine/host_pool_part.hpp"
#include "core/util/environment.hpp"
#include "providers/chat/chat_answers.hpp"
#include "providers/stand_in/stand_in_output.hpp"
#include "providers/wire/capabilities.hpp"
#include "runtime/executor/capability_caller.hpp"
#include "runtime/executor/host_session.hpp"
#include "runtime/executor/hosted_step.hpp"
#include "runtime/paths/work_paths.hpp"
#include "runtime/stand_in/call_stand_in.hpp"
#include "runtime/step_attempt/agent_reply.hpp"
#include "runtime/step_attempt/line_sink.hpp"
#include "runtime/step_attempt/staged_file.hpp"
#include "runtime/step_attempt/tool_programs.hpp"

namespace zu::cli {

namespace {

// Only the ending counts, and its case matters: "flows/build.yaml" is a workflow,
// "flows/build.YAML" is not.
bool is_workflow_reference(const std::string& uses) {
  return uses.ends_with(".yaml") || uses.ends_with(".yml");
}

// Walks the tree depth first, growing the prefix: a group "build" holding "test" gives the keys
// "build" and "build.test". `depth` counts imports rather than groups, so workflows that import
// each other stop at kChainLimit instead of recursing without end.
void add_steps(const core::StepMap& steps, const std::string& prefix, core::LoadedPlan& loaded,
               core::NodeHostOps& host, std::unordered_map<std::string, DeclaredStepSettings>& into,
               int depth) {
  for (const auto& [name, step] : steps) {
    const std::string path = prefix + name;
    // A path met twice keeps the later settings. Steps under an import are walked after the step's
    // own group, so they win over a group step of the same name.
    into.insert_or_assign(path, DeclaredStepSettings{step->timeout, step->budget, step->concurrency});
    if (step->steps) add_steps(*step->steps, path + ".", loaded, host, into, depth);
    // An imported workflow's steps sit below the importing step; expansion already resolved it, so the
    // registry answers from what it holds.
    if (step->uses && is_workflow_reference(*step->uses) && depth < static_cast<int>(core::kChainLimit)) {
      // A reference that does not resolve to a workflow with steps is passed over without an
      // error; the importing step keeps its own entry and simply has none below it.
      auto resolved = loaded.registry.resolve_uses(*step->uses, host);
      if (auto* imported = std::get_if<std::shared_ptr<const core::LoadedWorkflow>>(&resolved);
          imported && *imported && (*imported)->document && (*imported)->document->steps)
        add_steps(*(*imported)->document->steps, path + ".", loaded, host, into, depth + 1);
    }
  }
}

// Null when the engine has no pool of this kind. One warning sink serves both the session factory
// and the runner.
std::shared_ptr<runtime::StepHostRunner> pool_host_runner(const Engine& engine) {
  auto pool = std::dynamic_pointer_cast<HostPoolPart>(engine->host_pool);
  if (!pool) return nullptr;
  auto warnings = runtime::stderr_line_sink();
  return std::make_shared<runtime::PoolHostRunner>(
      pool->pool(), runtime::host_session_factory(runtime::dispatching_capability_caller(), warnings),
      warnings);
}

// The tables the run resolves for an instance beside its plan entry: its declared resources under the
// home project, the tools it needs as found now, its step's settings and its takes entry.
runtime::RunStepTables run_step_tables(const core::Instance& instance, const DeclaredSteps& steps,
                                       const core::LoadedPlan& loaded) {
  runtime::RunStepTables tables;
  // An instance whose step was never declared keeps the time limit unset.
  if (const DeclaredStepSettings* settings = steps.find(instance.step)) tables.timeout_s = settings->timeout_s;
  tables.budgets = steps.budgets(instance.step);
  // Without a node spec the resources, tools and concurrency tables stay empty.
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
      for (const auto& [capability, bound] : instance.routes)
        tables.concurrency.insert({capability, settings->concurrency});
  }
  auto taken = loaded.takes.find(instance.path);
  // An instance with no take numbers counts as take 1, otherwise its last number decides: takes 2
  // then 3 give 3. A takes entry for the same path applies only when it names that number; an
  // entry for take 2 leaves the anchor and the digest unset here.
  const std::uint32_t last = instance.take.empty() ? 1 : instance.take.back();
  if (taken != loaded.takes.end() && taken->second.take == last) {
    tables.take_anchor = taken->second.result;
    tables.picked_digest = taken->second.result;
  }
  return tables;
}

}  // namespace

// The outcome of the answerer's close is dropped, and a part built without an answerer closes as a
// no-op.
boost::asio::awaitable<void> RunStandIn::close() {
  if (answerer_) (void)co_await answerer_->close();
}

std::shared_ptr<RunStandIn> engine_stand_in(const Engine& engine) {
  return std::dynamic_pointer_cast<RunStandIn>(engine->stand_in);
}

// The store root is dereferenced unchecked, so it must be set before this is called.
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
  calls->hooks.stand_in_output = [registry](const runtime::CallInput& call,
                                            std::vector<runtime::StandInFile> files, core::JsonValue data) {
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

// A plan without a workflow, document or steps leaves the map empty, and every lookup then finds
// nothing. The plan and the host are used only during construction.
DeclaredSteps::DeclaredSteps(core::LoadedPlan& loaded, core::NodeHostOps& host) {
  if (loaded.workflow && loaded.workflow->document && loaded.workflow->document->steps)
    add_steps(*loaded.workflow->document->steps, "", loaded, host, settings_, 0);
}

// The pointer leads into the map, which nothing changes after construction, so it holds as long as
// this object does.
const DeclaredStepSettings* DeclaredSteps::find(const std::string& step) const {
  auto found = settings_.find(step);
  return found == settings_.end() ? nullptr : &found->second;
}

// Shortens the path one segment at a time: "a.b.c" looks up "a.b.c", then "a.b", then "a". Levels
// without a budget are skipped.
std::vector<runtime::StepBudget> DeclaredSteps::budgets(std::string_view step) const {
  std::vector<runtime::StepBudget> out;
  for (std::string path(step); !path.empty();) {
    if (const DeclaredStepSettings* settings = find(path); settings && settings->budget)
      out.push_back(runtime::StepBudget{path, *settings->budget});
    // With no dot left the path becomes empty, which ends the loop.
    const std::size_t dot = path.rfind('.');
    path.resize(dot == std::string::npos ? 0 : dot);
  }
  return out;
}

// The tables are built anew on each call, so tool programs are looked up per instance. A
// preparation error is handed on unchanged.
runtime::StepPreparer engine_step_preparer(const DeclaredSteps& steps, const core::LoadedPlan& loaded) {
  return [&steps, &loaded](const core::Instance& instance)
             -> std::expected<std::shared_ptr<const runtime::InstanceContext>, std::string> {
    auto prepared = runtime::prepare_step(instance, run_step_tables(instance, steps, loaded));
    if (!prepared) return std::unexpected(std::move(prepared).error());
    return std::make_shared<const runtime::InstanceContext>(std::move(*prepared));
  };
}

runtime::StepRoads engine_step_roads(const Engine& engine) {
  runtime::StepRoads roads;
  roads.host = pool_host_runner(engine);
  roads.capability = runtime::dispatching_capability_caller();
  // Must come before the lines below, which take the first root and step past it. Without roots,
  // `shorten` stays unset.
  if (engine->roots.empty()) return roads;
  // The first root is the one paths are resolved against and the others are extra folders: roots
  // A, B, C give root A with folders B and C. Both are copied into the function, so it does not
  // depend on the engine's list.
  std::vector<std::filesystem::path> folders(engine->roots.begin() + 1, engine->roots.end());
  roads.shorten = [root = engine->roots.front(), folders = std::move(folders)](std::string message) {
    return runtime::resolve_work_paths(root, folders, message);
  };
  return roads;
}

}  // namespace zu::cli
