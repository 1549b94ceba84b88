#include "cli/verbs/view_hooks/viewer_hooks.hpp"

#include "cli/verbs/view_hooks/foreground_viewer.hpp"
#include "cli/verbs/view_hooks/run_view_task.hpp"

namespace zu::cli {
namespace {

class BuildViewerHooks final : public ViewerHooks {
 public:
  core::Result<std::unique_ptr<ViewerTask>> run_view_task(runtime::Runtime& runtime, const std::filesystem::path& folder,
                                                          bool open) const override {
    return cli::run_view_task(start_run_viewer, runtime, folder, open);
  }
  ServiceRegistration register_run_with_service(const core::Project&, const std::filesystem::path&) const override {
    return core::ErrorRecord{kServiceUnavailable, core::ErrorClass::Command};
  }
  core::Result<void> view_block_on(const std::filesystem::path& folder, bool open) const override {
    return cli::view_block_on(std::nullopt, folder, 0, open);
  }
};

}  // namespace

const ViewerHooks& viewer_hooks() {
  static const BuildViewerHooks hooks;
  return hooks;
}

}  // namespace zu::cli
