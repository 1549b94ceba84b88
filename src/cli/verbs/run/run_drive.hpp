#pragma once
// The run driver of this build: the engine's parts, the loaded workflow and the verb's viewer handed to
// the run side's `drive_run`, and its outcome brought back as what the verb prints and delivers.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "cli/engine/engine.hpp"
#include "cli/verbs/run/run_verb.hpp"
#include "core/expand/graph.hpp"
#include "core/loading/plan_loading.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/executor/steps/instance_context.hpp"
#include "runtime/runner/drive/run_outcome.hpp"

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

 private:
  std::unordered_map<std::string, DeclaredStepSettings> settings_;
};

// The tables the run resolves for an instance beside its plan entry: its declared resources under the
// home project, the tools it needs as found now, its step's settings and its takes entry.
runtime::RunStepTables run_step_tables(const core::Instance& instance, const DeclaredSteps& steps,
                                       const core::LoadedPlan& loaded);

// The run's end as the verb reads it.
DrivenRun driven_run(runtime::RunOutcome outcome);

}  // namespace zu::cli
