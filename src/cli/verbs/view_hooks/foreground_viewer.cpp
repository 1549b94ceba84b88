/*
 * Serves one plan or run folder while the calling thread waits, and returns an error once serving
 * is over. `view_block_on` starts a runtime and a blocking pool, has `bind_source` turn the source
 * into a bound listener and router, starts the HTTP server on them, prints the address and waits.
 * Teardown runs in the opposite direction: server first, then runtime, then pool.
 */
#include "cli/verbs/view_hooks/foreground_viewer.hpp"

#include <unistd.h>

#include <cerrno>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/engine/browser.hpp"
#include "cli/engine/engine.hpp"
#include "runtime/async/runtime.hpp"
#include "viewer/http/server.hpp"
#include "viewer/lib/run_observation.hpp"
#include "viewer/lib/start_viewer.hpp"
#include "viewer/lib/viewer_router.hpp"

namespace zu::cli {
namespace asio = boost::asio;

namespace {

// Prefixes the message with the stage that failed and keeps the error class, so callers still see
// the original kind of failure.
core::ErrorRecord labelled(std::string_view label, const core::ErrorRecord& error) {
  return core::ErrorRecord{std::string(label) + ": " + error.message, error.error_class};
}

// The whole text on standard output, or the error of the write that failed.
std::error_code write_all(std::string_view text) {
  // A write may take part of the text, so the loop drops what was accepted and goes on: 40 bytes
  // with 25 written leaves 15 for the next call. An interrupted write is repeated with nothing
  // dropped.
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<viewer::BoundViewer> bind_source(runtime::Runtime& runtime, std::optional<core::JsonValue> plan,
                                              std::optional<std::filesystem::path> run, std::uint16_t port,
                                              viewer::ViewerServices services) {
  // A plan takes precedence: when both sources are given, `run` is not looked at.
  if (plan) {
    auto target = viewer::validate_plan_graph(std::move(*plan));
    if (!target) return std::unexpected(labelled("viewer", target.error()));
    auto bound = viewer::start_viewer(std::move(*target), port, std::move(services));
    if (!bound) return std::unexpected(labelled("viewer", bound.error()));
    return bound;
  }
  if (!run) return core::fail(core::ErrorClass::Command, kViewNeedsSource);
  // Through a promise: co_spawn's own future wants a default-constructible value.
  auto promise = std::make_shared<std::promise<core::Result<viewer::BoundViewer>>>();
  auto outcome = promise->get_future();
  auto start = [promise, folder = std::move(*run), port, services]() -> asio::awaitable<void> {
    auto operation = viewer::run_invocation_viewer(folder, port, services);
    auto result = co_await std::move(operation);
    promise->set_value(std::move(result));
  };
  asio::co_spawn(runtime.executor(), std::move(start), asio::detached);
  // Blocks until a runtime worker has run the coroutine and set the promise, so this function must
  // be called from a thread outside the runtime.
  auto bound = outcome.get();
  if (!bound) return std::unexpected(labelled("viewer", bound.error()));
  return bound;
}

}  // namespace

core::Result<void> view_block_on(std::optional<core::JsonValue> plan, std::optional<std::filesystem::path> run,
                                 std::uint16_t port, bool open, const std::string& opener) {
  // At least two workers are asked for: a `runtime_workers()` of 1 still gives 2, while 8 stays 8.
  auto runtime = runtime::Runtime::start("zu-viewer", std::max<std::size_t>(2, runtime_workers()));
  if (!runtime) return std::unexpected(core::io_error_with_path("viewer runtime", runtime.error()));
  auto pool = viewer::BlockingPool::start();
  if (!pool) return std::unexpected(labelled("viewer runtime", pool.error()));
  // The branches below store their error here instead of returning, so that the runtime and the
  // pool are stopped on each of those paths.
  core::Result<void> outcome;
  {
    // The bound viewer and the server live in this inner block so that they are destroyed before
    // the runtime shuts down and before the pool, whose pointer the services hold, is stopped.
    auto bound = bind_source(**runtime, std::move(plan), std::move(run), port,
                             viewer::ViewerServices{pool->get(), viewer::run_folder_observation()});
    if (!bound) {
      outcome = std::unexpected(std::move(bound).error());
    } else {
      std::string url = bound->url;
      // The server starts before the address is printed, so nobody is given an address that failed
      // to start.
      auto server = viewer::HttpServer::start((*runtime)->executor(), std::move(bound->listener),
                                              viewer::Router::share(std::move(bound->router)), **pool);
      if (!server) {
        outcome = std::unexpected(labelled("viewer", server.error()));
      } else if (auto failed = write_all(url + "\n" + kViewerHint + "\n")) {
        outcome = std::unexpected(core::io_error_with_path("viewer output", failed));
      } else {
        if (open) open_browser(url, opener);
        auto wait = [server = server->get()]() { return server->wait(); };
        // Parks the calling thread on a future while the workers serve. The end of the wait is
        // itself the failure, hence the fixed error that follows.
        asio::co_spawn((*runtime)->executor(), std::move(wait), asio::use_future).get();
        outcome = core::fail(core::ErrorClass::Io, "viewer server: the server ended");
      }
    }
  }
  (*runtime)->shutdown();
  (*pool)->stop();
  return outcome;
}

}  // namespace zu::cli
