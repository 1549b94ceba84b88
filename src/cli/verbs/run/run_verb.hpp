#pragma once
// `run`: checks its options, loads the project, starts a stand-in when asked, builds the engine, plans,
// and hands the run to the run driver; then prints the outcome and delivers the outputs asked for.
// The driver comes in as an interface, so the verb's own rules are tested without a run.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "cli/cli/dispatch.hpp"
#include "cli/engine/engine.hpp"
#include "cli/verbs/delivery/run_outcome.hpp"
#include "cli/verbs/view_hooks/viewer_hooks.hpp"
#include "core/expand/graph.hpp"
#include "core/json/json.hpp"
#include "core/loading/plan_loading.hpp"
#include "runtime/folder/run_files.hpp"

namespace zu::runtime {
class FolderReadAhead;
}  // namespace zu::runtime

namespace zu::cli {

// What the driver is asked to run.
struct RunRequest {
  std::filesystem::path folder;
  std::string folder_display;
  std::optional<std::string> name;
  bool resume = false;
  std::optional<core::Usd> yes_up_to;
  std::optional<core::JsonValue> repeat;
  std::string workflow_display;
  core::KnownResults plan_results;  // of the steps run while planning: the run starts from them
  std::shared_ptr<runtime::FolderReadAhead> read_ahead;  // none when the folder is new or read by the run
};

// The verb's side of the run that the driver reaches: the options it reads, the engine and the slot
// of the run's own viewer.
struct RunVerbContext {
  const RunArgs* args = nullptr;
  std::filesystem::path folder;
  Engine engine;
  runtime::Runtime* runtime = nullptr;
  const ViewerHooks* viewer_hooks = nullptr;
  std::unique_ptr<ViewerTask> viewer;
};

// The run ended: what the outcome lines and the delivery read.
struct DrivenRun {
  OutcomeFacts facts;
  bool interrupted = false;  // it ended with run_cancelled
  runtime::NamedValues outputs;
};
struct DriveRefusal {
  std::string reason;
};
using DriveResult = std::variant<DrivenRun, DriveRefusal, core::ErrorRecord>;

class RunDriver {
 public:
  virtual ~RunDriver() = default;
  // Whether the plan may run with this engine (problems, a live run without a ceiling, missing tools):
  // the refusal's reason otherwise.
  virtual std::optional<std::string> refusal(const core::ExpandedGraph& plan, const Engine& engine) const = 0;
  // Takes the plan's graph so the run can let go of it once it has started.
  virtual DriveResult drive(const Engine& engine, core::LoadedPlan& loaded, core::NodeHostOps& host,
                            core::ExpandedGraph plan, const RunRequest& request,
                            RunVerbContext& context) const = 0;
};

// The driver of this build.
const RunDriver& run_driver();

VerbResult run_verb(RunArgs args, const RunDriver& driver, const ViewerHooks& hooks);

}  // namespace zu::cli
