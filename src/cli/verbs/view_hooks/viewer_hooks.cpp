#include "cli/verbs/view_hooks/viewer_hooks.hpp"

namespace zu::cli {
namespace {

class InterimViewerHooks final : public ViewerHooks {
 public:
  core::Result<std::unique_ptr<ViewerTask>> run_view_task(runtime::Runtime&, const std::filesystem::path&,
                                                          bool) const override {
    return core::fail(core::ErrorClass::Command, kViewerUnavailable);
  }
  ServiceRegistration register_run_with_service(const core::Project&, const std::filesystem::path&) const override {
    return core::ErrorRecord{kServiceUnavailable, core::ErrorClass::Command};
  }
  core::Result<void> view_block_on(const std::filesystem::path&, bool) const override {
    return core::fail(core::ErrorClass::Command, kViewerUnavailable);
  }
};

}  // namespace

const ViewerHooks& viewer_hooks() {
  static const InterimViewerHooks hooks;
  return hooks;
}

}  // namespace zu::cli
