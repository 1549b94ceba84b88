#pragma once
// The engine: what one verb that plans or runs a workflow builds for its project and owns until it
// ends. The runtime belongs to the verb; the engine only holds its executor. The record is built once
// and never changed, and shared by whatever the verb hands it to.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error/error_record.hpp"
#include "core/expand/graph.hpp"
#include "core/expand/planning.hpp"
#include "core/loading/plan_loading.hpp"
#include "core/util/environment.hpp"
#include "providers/keys/provider_keys.hpp"
#include "providers/registry/provider_registry.hpp"
#include "runtime/async/runtime.hpp"

namespace zu::cli {

// A part of the engine with background work that closing the engine waits for: the node-host pool,
// a stand-in answerer.
class EnginePart {
 public:
  virtual ~EnginePart() = default;
  // Ends the part's work; returns once it has ended. Called once, on the engine's runtime.
  virtual boost::asio::awaitable<void> close() = 0;
};

// What the node-host pool is handed.
struct HostPoolSettings {
  std::filesystem::path python;  // the interpreter: VELTO_ZU_PYTHON, a project's .venv, else python3
  std::string python_shown;      // the interpreter as messages show it
  std::filesystem::path host_root;
  std::vector<std::string> sources;
  bool check_python = true;  // the pool checks the interpreter's version and package before a start
};

struct EngineRecord {
  boost::asio::any_io_executor runtime;
  std::filesystem::path host_root;  // the workflow's home project: node hosts run there
  std::vector<std::string> sources;
  std::vector<std::filesystem::path> roots;  // the project root first, then the extra roots
  std::shared_ptr<const std::filesystem::path> store_root;
  HostPoolSettings pool_settings;
  std::size_t pool_size = 1;
  std::shared_ptr<EnginePart> host_pool;  // the request's, else a HostPoolPart over pool_settings
  std::shared_ptr<const providers::ProviderRegistry> providers;
  std::optional<providers::ProviderKeys> keys;  // read only for a live engine
  std::shared_ptr<EnginePart> stand_in;
  bool live = false;
};

using Engine = std::shared_ptr<const EngineRecord>;
using EngineRuntime = std::unique_ptr<runtime::Runtime>;

inline constexpr const char* kEngineWorkerName = "zezuv-ud-worker";

// Workers for a runtime of the program: one for each processor the program may use (its CPU affinity, a
// container's quota), or for each of the machine's when that cannot be read; at least one.
std::size_t runtime_workers();
// The engine's runtime: one named worker per processor the program may use (runtime_workers).
// "cannot start the engine's runtime: <error>".
core::Result<EngineRuntime> build_engine_runtime();

struct EngineRequest {
  bool live = false;
  std::shared_ptr<EnginePart> stand_in;
  std::vector<std::filesystem::path> extra_roots;  // the verbs pass the working directory
  const core::EnvironmentSource* environment = nullptr;  // the process environment when null
  std::shared_ptr<EnginePart> host_pool;  // none: the engine makes its own pool
};

// Builds the engine of a loaded plan. Keys, `.env`, the network switch, the transport and the
// registry are read or made only for a live engine; their refusals come back unchanged.
core::Result<Engine> build_engine(runtime::Runtime& runtime, const core::LoadedPlan& plan,
                                  EngineRequest request);

// Plans the loaded workflow: node types through the plan's registry and `host` (the operations the
// plan was loaded with), the steps declared `at: plan` run on the engine's runtime while this thread
// waits, and the engine's store asked which results it already holds. The plan-time steps' results go
// to `plan_time_results` when given, for a run to start from.
core::Result<core::ExpandedGraph> plan_with_engine(const Engine& engine, core::LoadedPlan& plan,
                                                   core::NodeHostOps& host,
                                                   core::KnownResults* plan_time_results = nullptr);

// The engine's store as planning's result probe: a usable stored result for the instance's identity.
class StoreResultCache final : public core::ResultCache {
 public:
  explicit StoreResultCache(std::filesystem::path store_root) : store_root_(std::move(store_root)) {}
  bool holds_result(const core::Instance& instance) override;

 private:
  std::filesystem::path store_root_;
  // Asked once a plan: a store that never kept a result answers every probe without a look.
  std::optional<bool> keeps_results_;
};

// Ends the engine's background work: disarms the run, then waits on the runtime for the node-host
// pool and any stand-in to close. Never call it from a worker of the runtime.
void close_engine(runtime::Runtime& runtime, const Engine& engine);

// The pool admits at most 8 hosts; one when the processor count is unknown (0).
std::size_t host_pool_size(std::size_t processors);

// The local roots: the project root, then each extra one not already listed (compared by components).
std::vector<std::filesystem::path> engine_roots(const std::filesystem::path& project_root,
                                                const std::vector<std::filesystem::path>& extra_roots);

// How messages show the interpreter: relative to the host root (with ".." steps) when both lie under
// the project root, else relative to the host root when it lies inside it, else as written.
std::string python_display_path(const std::filesystem::path& python, const std::filesystem::path& host_root,
                                const std::filesystem::path& project_root);

}  // namespace zu::cli
