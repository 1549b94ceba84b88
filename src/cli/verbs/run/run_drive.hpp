#pragma once
// The run driver of this build: the engine's parts, the loaded workflow and the verb's viewer handed to
// the run side's `drive_run`, and its outcome brought back as what the verb prints and delivers.

#include <optional>
#include <string>
#include <variant>

#include "cli/engine/engine.hpp"
#include "cli/verbs/delivery/run_outcome.hpp"
#include "core/expand/graph.hpp"
#include "core/loading/plan_loading.hpp"
#include "runtime/folder/run_files.hpp"
#include "runtime/runner/drive/run_driver.hpp"
#include "runtime/runner/drive/run_outcome.hpp"

namespace zu::cli {

// The run ended: what the outcome lines and the delivery read.
struct DrivenRun {
  OutcomeFacts facts;
  bool interrupted = false;  // it ended with run_cancelled
  runtime::NamedValues outputs;
};
using DriveResult = std::variant<DrivenRun, core::ErrorRecord>;

// Whether the plan may run with this engine (problems, a live run without a ceiling, missing keys and
// tools), checked once: the checked plan, or the refusal's reason.
std::expected<runtime::CheckedPlan, std::string> check_planned_run(const core::ExpandedGraph& plan,
                                                                   const Engine& engine);

// `plan` holds the graph `checked` refers to; the run takes it over and lets go of it once it has
// started. The run starts from the results of the steps run while planning.
DriveResult drive_planned_run(const Engine& engine, core::LoadedPlan& loaded, core::NodeHostOps& host,
                              std::optional<core::ExpandedGraph>& plan, const runtime::CheckedPlan& checked,
                              core::KnownResults plan_results, const runtime::RunRequest& request,
                              std::shared_ptr<runtime::RunPresentation> presentation);

}  // namespace zu::cli
