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
#include "cli/engine/engine_steps.hpp"
#include "cli/verbs/run/run_verb.hpp"
#include "core/expand/graph.hpp"
#include "core/loading/plan_loading.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/executor/steps/instance_context.hpp"
#include "runtime/runner/drive/run_outcome.hpp"

namespace zu::cli {

// The run's end as the verb reads it.
DrivenRun driven_run(runtime::RunOutcome outcome);

}  // namespace zu::cli
