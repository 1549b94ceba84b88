#pragma once
// What the run verbs ask of a viewer, behind one interface: an invocation-owned viewer for a running
// run, a run's registration with the project service, and a recorded run served in the foreground.

#include <filesystem>
#include <memory>
#include <string>

#include "cli/engine/service_view.hpp"
#include "core/error/error_record.hpp"
#include "core/project/project_file.hpp"
#include "runtime/async/runtime.hpp"

namespace zu::cli {

// A viewer serving while the run goes on; releasing it stops the viewer.
class ViewerTask {
 public:
  virtual ~ViewerTask() = default;
  virtual const std::string& address() const = 0;
};

class ViewerHooks {
 public:
  virtual ~ViewerHooks() = default;
  // Starts the run's own viewer on the engine's runtime, prints its "view" row, opens the browser when
  // asked. A failure leaves the run without a viewer.
  virtual core::Result<std::unique_ptr<ViewerTask>> run_view_task(runtime::Runtime& runtime,
                                                                  const std::filesystem::path& folder,
                                                                  bool open) const = 0;
  // Whether the run should go to the project's service instead of a viewer of its own: a project file
  // governs it and its service answers as running.
  virtual bool service_known(const core::Project& project) const = 0;
  virtual ServiceRegistration register_run_with_service(const core::Project& project,
                                                        const std::filesystem::path& folder) const = 0;
  // Serves the recorded run until the viewer stops.
  virtual core::Result<void> view_block_on(const std::filesystem::path& folder, bool open) const = 0;
};

// The hooks of this build.
const ViewerHooks& viewer_hooks();

}  // namespace zu::cli
