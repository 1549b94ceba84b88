#pragma once
// The run's own viewer served beside the run on the engine's runtime: its "view" row, the browser on
// request, and one notice when serving fails while the run goes on. Releasing the task stops it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error/error_record.hpp"
#include "runtime/async/runtime.hpp"

namespace zu::cli {

inline constexpr const char* kViewerStopped = "viewer stopped; the workflow will continue.";

// A viewer serving while the run goes on; releasing it stops the viewer.
class ViewerTask {
 public:
  virtual ~ViewerTask() = default;
  virtual const std::string& address() const = 0;
};

// A viewer serving one run folder; destroying it stops it (never on a thread of its runtime).
class ServedRunViewer {
 public:
  virtual ~ServedRunViewer() = default;
  virtual const std::string& url() const = 0;
  // Completes when serving ends: with an error when it failed on its own, without one once stopped.
  // The wait holds what it waits on, so it may still be pending when the viewer is gone.
  virtual boost::asio::awaitable<core::Result<void>> served() = 0;
};

// Binds and starts serving, blocking the calling thread (not one of the runtime's) until it is bound.
using StartRunViewer = std::function<core::Result<std::unique_ptr<ServedRunViewer>>(
    runtime::Runtime& runtime, const std::filesystem::path& folder)>;

// This build's viewer: the folder checked as a run and served on an available loopback port over the
// run side's own observation.
core::Result<std::unique_ptr<ServedRunViewer>> start_run_viewer(runtime::Runtime& runtime,
                                                                const std::filesystem::path& folder);

// Starts the viewer, prints "view" and its address, opens it with `opener` when `open`, and spawns the
// serving task on the runtime. A viewer that cannot start is the failure; nothing is printed then.
core::Result<std::unique_ptr<ViewerTask>> run_view_task(const StartRunViewer& start, runtime::Runtime& runtime,
                                                        const std::filesystem::path& folder, bool open,
                                                        const std::string& opener = "xdg-open");

}  // namespace zu::cli
