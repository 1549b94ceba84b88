#pragma once
// A run's own viewer served beside the run on the caller's runtime until its handle stops it. File
// reads run on a pool the handle owns, so pages never hold the runtime's threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error/error_record.hpp"
#include "viewer/http/blocking_pool.hpp"
#include "viewer/http/server.hpp"
#include "viewer/lib/viewer_state.hpp"

namespace zu::viewer {

struct RunViewerOptions {
  ServerLimits limits;
  BlockingPool::Options pool;
};

class RunViewerHandle {
 public:
  RunViewerHandle(RunViewerHandle&&) noexcept = default;
  RunViewerHandle& operator=(RunViewerHandle&&) noexcept;
  // Stops; see stop().
  ~RunViewerHandle();

  const std::string& url() const { return url_; }
  // Cancels the serving: tells the reads under way to give up, closes every connection (an answer in
  // flight is cut off) and waits until every connection and read has ended. Never call it on a thread
  // of the serving executor. Idempotent.
  void stop();
  // Serves on while pages that were polling may not have seen the run's state as it is now (its end):
  // see PageActivity::linger. Call it before stop() once the run's terminal record is written.
  void linger(std::chrono::milliseconds grace);
  // Whether the server is still serving.
  bool serving() const;
  // Completes once the server has ended, stopped or not; at once when it never served.
  boost::asio::awaitable<void> ended() const;

 private:
  friend core::Result<RunViewerHandle> run_invocation_viewer(boost::asio::any_io_executor, std::filesystem::path,
                                                             std::uint16_t, RunObservation, RunViewerOptions);
  RunViewerHandle() = default;
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<HttpServer> server_;
  std::string url_;
  std::shared_ptr<PageActivity> activity_;
};

// Checks and serves the run folder on the executor, blocking the calling thread until the viewer is bound
// (so it must not be a thread of that executor). A folder that does not read as a run, or a port that
// cannot be bound, fails before anything serves.
core::Result<RunViewerHandle> run_invocation_viewer(boost::asio::any_io_executor executor, std::filesystem::path folder,
                                                    std::uint16_t port, RunObservation observation,
                                                    RunViewerOptions options = {});

}  // namespace zu::viewer
