/*
 * Binds the `ViewerHooks` interface to this program's viewer and service functions. The run verbs
 * reach one shared, stateless object through `viewer_hooks()`, and its methods forward to the free
 * functions or probe the project's service.
 */
#include "cli/verbs/view_hooks/viewer_hooks.hpp"

#include "cli/verbs/view_hooks/foreground_viewer.hpp"
#include "cli/verbs/view_hooks/run_view_task.hpp"
#include "cli/verbs/service/service_project.hpp"
#include "cli/verbs/service/service_registration.hpp"
#include "viewer/service/service_client.hpp"

namespace zu::cli {
namespace {

class BuildViewerHooks final : public ViewerHooks {
 public:
  core::Result<std::unique_ptr<ViewerTask>> run_view_task(runtime::Runtime& runtime, const std::filesystem::path& folder,
                                                          bool open) const override {
    // The `cli::` qualifier matters in these forwarding methods: the unqualified name would find
    // the member itself, and in `register_run_with_service` that would recurse without end.
    return cli::run_view_task(start_run_viewer, runtime, folder, open);
  }
  bool service_known(const core::Project& project) const override {
    // Without a project file no catalog is opened. A catalog that fails to open, or a status whose
    // `state` is absent, not text or other than "running", also gives false, never an error.
    if (!project.has_file) return false;
    auto local = open_service_catalog(project);
    if (!local) return false;
    const core::JsonValue status = viewer::probe_service(*local);
    const core::JsonValue* state = status.find("state");
    return state && state->is_text() && state->as_text() == "running";
  }
  ServiceRegistration register_run_with_service(const core::Project& project,
                                                const std::filesystem::path& folder) const override {
    return cli::register_run_with_service(project, folder);
  }
  core::Result<void> view_block_on(const std::filesystem::path& folder, bool open) const override {
    return cli::view_block_on(std::nullopt, folder, 0, open);
  }
};

}  // namespace

const ViewerHooks& viewer_hooks() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const BuildViewerHooks hooks;
  return hooks;
}

}  // namespace zu::cli
