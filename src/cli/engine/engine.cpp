/*
 * Builds the engine for a loaded plan, plans a workflow with it and closes it. build_engine fills
 * one record from the plan's two projects and the request, then hands it out as shared and const.
 * plan_with_engine lends that record's executor, store and call services to planning, whose
 * plan-time steps run on the runtime. close_engine comes last, while the runtime is still running,
 * because it waits for work done there.
 */
#include "cli/engine/engine.hpp"

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/engine/adapter_route_serving.hpp"
#include "cli/engine/engine_steps.hpp"
#include "cli/engine/host_pool_part.hpp"
#include "cli/interrupt/interrupt.hpp"
#include "core/expand/type_lookup.hpp"
#include "core/util/path_eq.hpp"
#include "core/util/path_normalization.hpp"
#include "core/util/path_text.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/setup/build_registry.hpp"
#include "providers/transport/parsed_url.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/events/invocation_id.hpp"
#include "runtime/host/node_host_pool.hpp"
#include "runtime/host/python_locate.hpp"
#include "runtime/runner/drive/plan_time.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/records/result_record.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

namespace {

// Keys, base URLs, the network switch, the transport and the registry of an engine that may pay.
struct LiveProviders {
  providers::ProviderKeys keys;
  std::shared_ptr<const providers::ProviderRegistry> registry;
};

// Downloads of clips and models are spooled in the cache folder, so storing them copies within one
// file system.
core::Result<LiveProviders> live_providers(const fs::path& project_root, const fs::path& cache_folder,
                                           const core::EnvironmentSource& env) {
  // The order matters: the base URLs are checked against the key table, which is then moved into
  // the setup. Each refusal returns at once, so no transport is made from bad keys or addresses.
  auto keys = providers::load_provider_keys(env, project_root / ".env");
  if (!keys) return core::fail(core::ErrorClass::Command, std::move(keys).error());
  providers::KeyTable table = providers::build_key_table(*keys);
  auto base_urls = providers::provider_base_urls(*keys, table, &providers::check_base_url);
  if (!base_urls) return core::fail(core::ErrorClass::Command, std::move(base_urls).error());
  auto setup = providers::assemble_provider_setup(std::move(table), std::move(*base_urls),
                                                  providers::network_switched_off(env), env, cache_folder);
  if (!setup)
    return core::fail(core::ErrorClass::Command, "cannot start the provider transport: " + std::move(setup).error());
  return LiveProviders{std::move(*keys), providers::build_provider_registry(*setup)};
}

// Both paths must be absolute, or the answer is no. Normalizing first settles ".." steps:
// "/w/p/../q" does not lie under "/w/p".
bool lies_under(const fs::path& path, const fs::path& root) {
  return path.is_absolute() && root.is_absolute() &&
         core::path_starts_with(core::normalize_lexically(path), core::normalize_lexically(root));
}

// Blocks the calling thread until the part has closed, and `get` rethrows whatever the close
// threw. On a worker of the same runtime it could wait for work that needs that very worker. A
// null part has nothing to close.
void close_part(runtime::Runtime& runtime, const std::shared_ptr<EnginePart>& part) {
  if (!part) return;
  boost::asio::co_spawn(runtime.executor(), part->close(), boost::asio::use_future).get();
}

}  // namespace

// A process held to two of a machine's sixteen processors gets two workers, not sixteen threads to start,
// wake and join.
std::size_t runtime_workers() {
  // The standard lets hardware_concurrency return 0 when the count is unknown, hence the floor of
  // one.
  return runtime::available_processors().value_or(std::max(1u, std::thread::hardware_concurrency()));
}

core::Result<EngineRuntime> build_engine_runtime() {
  auto started = runtime::Runtime::start(kEngineWorkerName, runtime_workers());
  if (!started)
    return core::fail(core::ErrorClass::Io, "cannot start the engine's runtime: " + core::io_error_text(started.error()));
  return std::move(*started);
}

// 0 gives 1, 4 stays 4 and 16 gives 8.
std::size_t host_pool_size(std::size_t processors) { return std::clamp<std::size_t>(processors, 1, 8); }

std::vector<fs::path> engine_roots(const fs::path& project_root, const std::vector<fs::path>& extra_roots) {
  std::vector<fs::path> roots{project_root};
  for (const fs::path& extra : extra_roots) {
    // Compares with everything listed so far, so an extra root given twice is also kept once, at
    // its first place.
    bool listed = std::ranges::any_of(roots, [&](const fs::path& root) { return core::path_eq(root, extra); });
    if (!listed) roots.push_back(extra);
  }
  return roots;
}

// With host root "/w/p", "/w/p/.venv/bin/python" shows as ".venv/bin/python". With host root
// "/w/p/flows" in project "/w/p" it shows as "../.venv/bin/python". An interpreter outside both,
// such as "/usr/bin/python3", is shown in full.
std::string python_display_path(const fs::path& python, const fs::path& host_root, const fs::path& project_root) {
  const fs::path python_n = core::normalize_lexically(python);
  const fs::path host_n = core::normalize_lexically(host_root);
  if (lies_under(python, host_root)) return core::posix_path_text(core::path_rest(python_n, host_n));
  if (lies_under(python, project_root) && lies_under(host_root, project_root))
    return core::posix_path_text(python_n.lexically_relative(host_n));
  return python.native();
}

core::Result<Engine> build_engine(runtime::Runtime& runtime, const core::LoadedPlan& plan, EngineRequest request) {
  core::ProcessEnvironment process_environment;
  const core::EnvironmentSource& env = request.environment ? *request.environment : process_environment;
  // Two projects feed the record. The search project gives the `.env` file, the cache folder and
  // the first root; the home project gives the folder and the sources that node hosts use. They
  // need not be the same.
  const core::Project& project = plan.search_project;
  const core::Project& home = plan.home_project;

  auto record = std::make_shared<EngineRecord>();
  {
    // The transport and the registry are made on the engine's runtime.
    runtime::RuntimeScope scope(runtime.executor());
    if (request.live) {
      // A refusal returns from here, before the cache is registered or a host pool made, so a
      // failed live build leaves neither behind.
      ZU_TRY(live, live_providers(project.root, core::project_cache_dir(project), env));
      record->keys = std::move(live.keys);
      record->providers = std::move(live.registry);
    } else {
      record->providers = providers::new_provider_registry();
    }
  }

  fs::path cache = core::project_cache_dir(project);
  record->store_root = std::make_shared<const fs::path>(request.stand_in ? cache / "stand-in" : cache);
  runtime::cache_lock_table().set_cache_user(project.root, cache);

  record->runtime = runtime.executor();
  record->host_root = home.root;
  record->sources = home.sources;
  record->pool_settings.host_root = home.root;
  record->pool_settings.sources = home.sources;
  record->pool_settings.python = runtime::python_candidates(home.root, project.root, env);
  record->pool_settings.python_shown =
      python_display_path(record->pool_settings.python, home.root, project.root);
  record->pool_size = host_pool_size(runtime::default_host_limit());
  record->host_pool = std::move(request.host_pool);
  // The pool is made only after its settings are complete, interpreter and shown path included. A
  // pool from the request is taken as it is, and these settings are then only recorded.
  if (!record->host_pool) record->host_pool = std::make_shared<HostPoolPart>(record->pool_settings, record->pool_size);
  record->roots = engine_roots(project.root, request.extra_roots);
  record->stand_in = std::move(request.stand_in);
  record->live = request.live;
  // From here the record is reachable only as const, so those who share it can read it without
  // agreeing on changes.
  return Engine(std::move(record));
}

bool StoreResultCache::holds_result(const core::Instance& instance) {
  runtime::Store store(store_root_);
  // The answer lasts as long as this object. A store that starts keeping results later is noticed
  // only by a new cache, which plan_with_engine makes for each plan.
  if (!keeps_results_) keeps_results_ = runtime::store_keeps_results(store);
  return *keeps_results_ && runtime::has_stored_result(store, instance.identity, instance.with);
}

core::Result<core::ExpandedGraph> plan_with_engine(const Engine& engine, core::LoadedPlan& plan,
                                                   core::NodeHostOps& host,
                                                   core::KnownResults* plan_time_results) {
  Engine held = engine;  // planning holds its own handle for as long as it runs
  core::RegistryLookup types(plan.registry, host);
  core::PlanningRequest request = core::planning_request(plan, types);
  AdapterRouteServing serving;
  // The request holds a bare pointer, so `serving` must outlive plan_workflow below; as a local of
  // this function it does.
  request.expansion.serving = &serving;
  StoreResultCache cache(*held->store_root);
  auto services = runtime::new_planning_call_services(engine_call_engine(held), runtime::new_invocation_id(),
                                                      std::make_shared<runtime::SteadyCallClock>());
  // Most workflows have no step at plan time: the step settings are read when the first one runs.
  std::optional<DeclaredSteps> steps;
  // Captures by reference, so `steps`, `plan` and `host` must stay alive while the runner may call
  // it. The first call reads the declared steps; later ones reuse them.
  runtime::StepPreparer prepare = [&](const core::Instance& instance) {
    if (!steps) steps.emplace(plan, host);
    return engine_step_preparer(*steps, plan)(instance);
  };
  runtime::RuntimePlanTimeRunner runner(held->runtime, services, std::move(prepare), engine_step_roads(held));
  auto graph = core::plan_workflow(request, &runner, cache);
  // Moved out only after planning has finished with the request, and whether or not it succeeded,
  // so a caller may get results beside an error.
  if (plan_time_results) *plan_time_results = std::move(request.known_results);
  return graph;
}

void close_engine(runtime::Runtime& runtime, const Engine& engine) {
  // Done even without an engine, so a verb that failed before building one can still call this.
  disarm_run();
  if (!engine) return;
  close_part(runtime, engine->host_pool);
  close_part(runtime, engine->stand_in);
}

}  // namespace zu::cli
