#include "viewer/lib/run_viewer_handle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>

#include "viewer/lib/start_viewer.hpp"

namespace zu::viewer {

namespace asio = boost::asio;

RunViewerHandle& RunViewerHandle::operator=(RunViewerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    pool_ = std::move(other.pool_);
    server_ = std::move(other.server_);
    url_ = std::move(other.url_);
    activity_ = std::move(other.activity_);
  }
  return *this;
}

RunViewerHandle::~RunViewerHandle() { stop(); }

void RunViewerHandle::stop() {
  // The run has ended and waits for this: reads still under way give up and their answers are never
  // sent, so that no page holds the run's end for the length of a read. The server is cancelled first:
  // a read that gave up before it would come back to a server that still answers.
  if (server_) server_->cancel();
  if (pool_) pool_->abandon_work();
  if (server_) {
    server_->wait_for(std::chrono::minutes(1));
    server_.reset();
  }
  if (pool_) {
    pool_->stop();
    pool_.reset();
  }
}

void RunViewerHandle::linger(std::chrono::milliseconds grace) {
  // Pages poll a running run a second after their last poll ended, or several on a busy machine or after
  // a big read; a little more than a second lets the last of them be answered.
  if (activity_ && serving())
    activity_->linger(std::chrono::milliseconds(1500), std::chrono::seconds(10), grace);
}

bool RunViewerHandle::serving() const { return server_ && !server_->finished(); }

asio::awaitable<void> RunViewerHandle::ended() const {
  if (!server_) co_return;
  // The wait holds the server's shared core, so it may outlive the server object.
  auto wait = server_->wait();
  co_await std::move(wait);
}

core::Result<RunViewerHandle> run_invocation_viewer(asio::any_io_executor executor, std::filesystem::path folder,
                                                    std::uint16_t port, RunObservation observation,
                                                    RunViewerOptions options) {
  auto pool = BlockingPool::start(options.pool);
  if (!pool) return std::unexpected(std::move(pool).error());
  ViewerServices services{pool->get(), std::move(observation)};
  auto activity = std::make_shared<PageActivity>();
  services.activity = activity;
  // The outcome comes back through a promise: co_spawn's own future wants a default-constructible value.
  auto promise = std::make_shared<std::promise<core::Result<BoundViewer>>>();
  auto outcome = promise->get_future();
  auto start = [promise, folder = std::move(folder), port, services]() -> asio::awaitable<void> {
    // Named before the co_await: g++ 12 may destroy temporaries of a co_await expression twice.
    auto operation = run_invocation_viewer(folder, port, services);
    auto result = co_await std::move(operation);
    promise->set_value(std::move(result));
  };
  asio::co_spawn(executor, std::move(start), asio::detached);
  auto bound = outcome.get();
  if (!bound) {
    (*pool)->stop();
    return std::unexpected(std::move(bound).error());
  }
  auto server = HttpServer::start(executor, std::move(bound->listener), Router::share(std::move(bound->router)), **pool,
                                  options.limits);
  if (!server) {
    (*pool)->stop();
    return std::unexpected(std::move(server).error());
  }
  RunViewerHandle handle;
  handle.pool_ = std::move(*pool);
  handle.server_ = std::move(*server);
  handle.url_ = std::move(bound->url);
  handle.activity_ = std::move(activity);
  return handle;
}

}  // namespace zu::viewer
