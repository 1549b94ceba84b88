/*
 * Runs a viewer beside a workflow run and ties its life to an owned object. `run_view_task` starts
 * the viewer, spawns a detached coroutine that waits for serving to end, and returns a task owning
 * the viewer. Releasing that task destroys `HandleViewer`, whose `stopping_` flag tells the
 * waiting coroutine whether the end was asked for or was a failure worth a notice.
 */
#include "cli/verbs/view_hooks/run_view_task.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/engine/browser.hpp"
#include "cli/print/print.hpp"
#include "viewer/lib/run_observation.hpp"
#include "viewer/lib/run_viewer_handle.hpp"

namespace zu::cli {
namespace asio = boost::asio;

namespace {

// How long `HandleViewer` lingers before it stops: two seconds.
constexpr std::chrono::milliseconds kRunViewerGrace{2000};

// Both parameters are taken by value so that the coroutine's frame owns them and can outlive the
// `HandleViewer` that made it. The flag is read after the wait, because it may be set while the
// wait is pending.
asio::awaitable<core::Result<void>> served_until(asio::awaitable<void> ended, std::shared_ptr<std::atomic<bool>> stopping) {
  co_await std::move(ended);
  if (stopping->load()) co_return core::Result<void>{};
  co_return core::fail(core::ErrorClass::Io, "the viewer server ended on its own");
}

class HandleViewer final : public ServedRunViewer {
 public:
  explicit HandleViewer(viewer::RunViewerHandle handle) : handle_(std::move(handle)) {}
  ~HandleViewer() override {
    // The run has ended: pages that were polling are told so before the address stops answering.
    handle_.linger(kRunViewerGrace);
    // Set before `stop()`: in the other order the waiting coroutine could wake, still read false,
    // and report a requested stop as a failure.
    stopping_->store(true);
    handle_.stop();
  }
  const std::string& url() const override { return handle_.url(); }
  asio::awaitable<core::Result<void>> served() override { return served_until(handle_.ended(), stopping_); }

 private:
  viewer::RunViewerHandle handle_;
  // Shared with the coroutine from `served()`, which may read it after this object is gone.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

class RunViewTask final : public ViewerTask {
 public:
  explicit RunViewTask(std::unique_ptr<ServedRunViewer> viewer) : viewer_(std::move(viewer)) {}
  const std::string& address() const override { return viewer_->url(); }

 private:
  std::unique_ptr<ServedRunViewer> viewer_;
};

}  // namespace

core::Result<std::unique_ptr<ServedRunViewer>> start_run_viewer(runtime::Runtime& runtime,
                                                                const std::filesystem::path& folder) {
  // Port 0 lets the system choose a free port, so runs side by side do not compete for one.
  auto handle = viewer::run_invocation_viewer(runtime.executor(), folder, 0, viewer::run_folder_observation());
  if (!handle) return std::unexpected(std::move(handle).error());
  return std::make_unique<HandleViewer>(std::move(*handle));
}

core::Result<std::unique_ptr<ViewerTask>> run_view_task(const StartRunViewer& start, runtime::Runtime& runtime,
                                                        const std::filesystem::path& folder, bool open,
                                                        const std::string& opener) {
  ZU_TRY(viewer, start(runtime, folder));
  // Taken here, before anything can stop the viewer; the task then needs nothing of the viewer itself.
  auto served = viewer->served();
  // Owns the wait and no pointer to the viewer, so the detached coroutine may finish after the
  // task is released. A failure ends in a printed notice and is not passed to the run.
  auto serve = [served = std::move(served)]() mutable -> asio::awaitable<void> {
    auto outcome = co_await std::move(served);
    if (!outcome) print_error(kViewerStopped);
  };
  asio::co_spawn(runtime.executor(), std::move(serve), asio::detached);
  print_line(format_label_row("view", viewer->url()));
  if (open) open_browser(viewer->url(), opener);
  return std::make_unique<RunViewTask>(std::move(viewer));
}

}  // namespace zu::cli
